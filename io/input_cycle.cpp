#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "gpio/gpio.h"
#include "io/io.h"
#include "logging/logger.h"
#include "tags/tags.h"

void bindToChips() {
    const int count = filledTagCount();
    for (int i = 0; i < count; ++i) {
        TagRecord& record = Tag[i];
        if (std::strcmp(record.type, "DO") == 0)
            storeChip(record, chipFor(record.interface, GPIOChip));
    }
    setInputPlan(planInputs(Tag, count, loadEnds(), GPIOChip));
}

void runInputCycle() {
    const InputPlan& plan = inputPlan();
    // A block is read when its first input comes up, once per cycle, so a block whose
    // read failed is not read again until the next cycle.
    std::vector<std::optional<std::optional<std::uint16_t>>> samples(plan.blocks.size());
    for (const InputBinding& input : plan.inputs) {
        TagRecord& record = Tag[input.index];
        if (input.chip == CHIP_UNRESOLVED) {
            Logger::log(Logger::DEBUG, "[SKIPPING_TAG]:->%s ,Interface:%s Not Detected...\r\n",
                        record.name, record.interface);
            continue;
        }
        TagRecord* status = input.status >= 0 ? &Tag[input.status] : nullptr;
        if (input.block < 0) {  // no such line: treated as a failed read, no tool run
            if (status) storeValue(*status, 0.0);
            continue;
        }
        auto& sample = samples[input.block];
        if (!sample) {
            // Only the lines that inputs name are requested: asking for a whole block would
            // switch outputs in it to input and fail on lines that other consumers hold.
            const BlockRead& block = plan.blocks[input.block];
            sample = gpioget_value16(block.chip, block.base, block.wanted);
        }
        if (!*sample) {
            if (status) storeValue(*status, 0.0);
            continue;
        }
        const double value = (**sample >> input.bit) & 1u ? 1.0 : 0.0;
        storeValue(record, value);
        Logger::log(Logger::DEBUG, "[TAG]:->%s ,Interface:%s ,Chip:->%d , Pin:->%d , Value:%f\r\n",
                    record.name, record.interface, input.chip, record.pin, value);
        if (status) {
            storeValue(*status, 1.0);
            Logger::log(Logger::DEBUG,
                        "[TAG_STATUS]:->%s ,Interface:%s ,Chip:->%d , Pin:->%d , Value:%f\r\n",
                        status->name, status->interface, input.chip, record.pin, 1.0);
        }
    }
}

void markInputsUnpolled() {
    const int count = filledTagCount();
    const InputPlan plan = planInputs(Tag, count, loadEnds(), {});
    for (const InputBinding& input : plan.inputs) {
        if (input.status >= 0) storeValue(Tag[input.status], 0.0);
    }
    Logger::log(Logger::ERROR,
                "The configuration could not be loaded: inputs are no longer polled and "
                "their status records read 0.0\r\n");
}
