/*
 * Defines the exported tag table, its count and the GPIOChip map, all starting zeroed or empty,
 * and stops the build if TagRecord's layout rules out atomic access to `value`.
 */
#include "tags/tags.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<TagRecord> && std::is_trivial_v<TagRecord>,
              "the exported table must stay a plain array of plain records");
static_assert(alignof(TagRecord) == alignof(double) &&
                  offsetof(TagRecord, value) % std::atomic_ref<double>::required_alignment == 0,
              "value must allow single 64-bit loads and stores");

TagRecord Tag[TAG_TABLE_SIZE];
std::int32_t Tagcount = 0;

std::map<std::string, int> GPIOChip;
