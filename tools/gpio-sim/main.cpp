// placeholder until the simulated tools land
int main() { return 1; }
