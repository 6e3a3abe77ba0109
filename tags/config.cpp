// placeholder until the configuration step lands
#include "tags/tags.h"
char g_logLevel[16];
ConfigFile readConfigFile(const std::string& path) { ConfigFile f; f.path = path; return f; }
int levelForText(const char*) { return -1; }
int toInt(const char*, bool*) { return 0; }
bool endsALoad(int) { return false; }
bool runConfigurationStep(const std::string&) { return false; }
