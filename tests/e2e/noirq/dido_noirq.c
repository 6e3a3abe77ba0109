// SPDX-License-Identifier: GPL-2.0-only OR MIT
/*
 * A GPIO chip of eight lines kept in memory, with no interrupt and no line configuration:
 * the kind of chip (an I2C expander without its interrupt wired, say) on which the kernel
 * refuses edge detection and debounce and drops a bias. The end-to-end guest loads it to see
 * what dido-host check --device and the driver make of such a chip.
 *
 * The levels the lines read as inputs are the bits of the parameter "levels", writable in
 * /sys/module/dido_noirq/parameters/levels (bit N is line N).
 */
#include <linux/bitops.h>
#include <linux/gpio/driver.h>
#include <linux/module.h>

#define NOIRQ_LINES 8

static unsigned long levels;
module_param(levels, ulong, 0644);
MODULE_PARM_DESC(levels, "the input level of each line, bit N for line N");

static unsigned long outputs; /* bit N set: line N is an output */
static unsigned long driven;  /* the level each output line drives */

static const char* const noirq_names[NOIRQ_LINES] = {
    "noirq-0", "noirq-1", "noirq-2", "noirq-3", "noirq-4", "noirq-5", "noirq-6", "noirq-7",
};

static int noirq_get(struct gpio_chip* chip, unsigned int offset) {
    if (test_bit(offset, &outputs)) return test_bit(offset, &driven);
    return (READ_ONCE(levels) >> offset) & 1;
}

static void noirq_set(struct gpio_chip* chip, unsigned int offset, int value) {
    assign_bit(offset, &driven, value);
}

static int noirq_direction_input(struct gpio_chip* chip, unsigned int offset) {
    clear_bit(offset, &outputs);
    return 0;
}

static int noirq_direction_output(struct gpio_chip* chip, unsigned int offset, int value) {
    assign_bit(offset, &driven, value);
    set_bit(offset, &outputs);
    return 0;
}

static int noirq_get_direction(struct gpio_chip* chip, unsigned int offset) {
    return test_bit(offset, &outputs) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

/* Deliberately without to_irq and set_config. */
static struct gpio_chip noirq_chip = {
    .label = "dido-noirq",
    .owner = THIS_MODULE,
    .base = -1,
    .ngpio = NOIRQ_LINES,
    .names = noirq_names,
    .get = noirq_get,
    .set = noirq_set,
    .direction_input = noirq_direction_input,
    .direction_output = noirq_direction_output,
    .get_direction = noirq_get_direction,
};

static int __init noirq_init(void) {
    return gpiochip_add_data(&noirq_chip, NULL);
}

static void __exit noirq_exit(void) {
    gpiochip_remove(&noirq_chip);
}

module_init(noirq_init);
module_exit(noirq_exit);

MODULE_DESCRIPTION("A GPIO chip without interrupts for the dido-driver end-to-end guests");
MODULE_LICENSE("Dual MIT/GPL");
