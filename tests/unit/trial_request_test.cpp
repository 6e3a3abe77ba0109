// SPDX-License-Identifier: MIT
// dido-host check --device with the character device: the trial request of the configured
// inputs, against the fake kernel at the ioctl boundary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "gpio/backend.h"
#include "host/check_device.h"
#include "support/temp_dir.h"
#include "tags/tags.h"
#include "unit/fake_kernel.h"

using ::testing::HasSubstr;

namespace {

// One expected finding: `error` must match exactly, while `text` need only occur somewhere in the
// reported text.
struct Finding {
    bool error;
    std::string text;  // a part of it
};

// One row of the table below. `device` sets up the fake kernel, `drv` and `tags` make up the
// configuration, and `findings` lists what must be reported, in order; an empty list means the
// check must report nothing.
struct TrialCase {
    const char* name;
    std::function<void(FakeKernel&)> device;
    const char* drv;   // beside GpioBackend="chardev"
    std::string tags;  // on gpiochip0
    std::vector<Finding> findings;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const TrialCase& c, std::ostream* out) {
    *out << c.name;
}

// Asks for neither bias nor debounce, so a refusal of edges is the one refusal in the table that
// can concern it.
constexpr char DOOR[] = "<Tag Name=\"door\" Type=\"DI\" Pin=\"1\" interface=\"gpiochip0\"/><Tag/>";
// Carries both a bias and a debounce time, so each of the two can be refused on its own or
// together with the edges.
constexpr char CONTACT[] =
    "<Tag Name=\"contact\" Type=\"DI\" Pin=\"2\" interface=\"gpiochip0\" Bias=\"pull-up\" "
    "DebounceMs=\"20\"/><Tag/>";

// A counter has no polling to fall back on, so its missing edges are expected as an error where
// DOOR gets a mere notice.
constexpr char METER[] =
    "<Tag Name=\"meter\" Type=\"CNT\" Pin=\"3\" interface=\"gpiochip0\"/><Tag/>";

// Serves the table through TEST_P and the single tests through TEST_F; the latter never call
// GetParam(), which has no value there.
class TrialRequest : public ::testing::TestWithParam<TrialCase> {
protected:
    TrialRequest() {
        kernel.addChip(0, 16);
        gpio::setKernel(&kernel);
    }
    // The body runs before the members are destroyed, so the global kernel pointer is cleared
    // while `kernel` still exists. The backend is reset first, with the fake still installed.
    ~TrialRequest() override {
        gpio::resetBackend();
        gpio::setKernel(nullptr);
        resetTagState();
    }

    // Runs the whole path from a configuration file to the report. `drv` is pasted as further
    // attributes of Drv and `tags` as the content of Tags, so both must be valid XML there. Faults
    // of the fake kernel have to be set before the call.
    DeviceReport check(const std::string& drv, const std::string& tags) {
        const std::string path =
            dir.write("device.xml", "<Options><Drv GpioBackend=\"chardev\" " + drv +
                                        "/><settings/><Tags>" + tags + "</Tags></Options>");
        return checkAgainstDevice(makeLoadPlan(readConfigFile(path)));
    }

    // Whether some request handed to the kernel named `offset`.
    bool requested(int offset) const {
        // Refused requests count as well, since the fake records each attempt: the test of the
        // repeated request below finds the refused one at index 0.
        for (std::size_t r = 0; r < kernel.requests.size(); ++r) {
            for (std::uint32_t named : kernel.requestedOffsets(r))
                if (named == static_cast<std::uint32_t>(offset)) return true;
        }
        return false;
    }

    FakeKernel kernel;
    TempDir dir;
};

TEST_P(TrialRequest, ReportsEachSettingTheKernelDidNotApplyAndReleasesEveryLine) {
    const TrialCase& c = GetParam();
    // The faults must be in place before check() makes its requests.
    c.device(kernel);
    const DeviceReport report = check(c.drv, c.tags);

    // An assertion that ends the test, because the loop indexes the report by the expected count.
    ASSERT_EQ(report.findings.size(), c.findings.size());
    for (std::size_t k = 0; k < c.findings.size(); ++k) {
        EXPECT_EQ(report.findings[k].error, c.findings[k].error) << report.findings[k].text;
        EXPECT_THAT(report.findings[k].text, HasSubstr(c.findings[k].text));
    }
    // Guards against a pass without a trial: a check that requested nothing would also leave no
    // descriptor open.
    EXPECT_FALSE(kernel.requests.empty()) << "the inputs were tried";
    EXPECT_EQ(kernel.openDescriptors(), 0) << "every request and chip is released";
    EXPECT_EQ(kernel.badCloses, 0);
}

// The same ENXIO for edges gives three outcomes: an error for METER, a notice for DOOR, which can
// be polled, and nothing for DOOR with InputEvents="0", where edges are not asked for. NoInterrupt
// refuses debounce as well and expects two findings, the debounce one first.
INSTANTIATE_TEST_SUITE_P(
    Settings, TrialRequest,
    ::testing::Values(
        TrialCase{"AllApplied", [](FakeKernel&) {}, "", CONTACT, {}},
        TrialCase{"BiasRefused",
                  [](FakeKernel& k) { k.chips[0].biasError = EINVAL; },
                  "",
                  CONTACT,
                  {{true,
                    "tag \"contact\": gpiochip0 line 2: the kernel refuses Bias "
                    "\"pull-up\" on the line (Invalid argument): every read of its block "
                    "fails"}}},
        TrialCase{"BiasNotShown",
                  [](FakeKernel& k) { k.chips[0].flagsNotShown = GPIO_V2_LINE_FLAG_BIAS_PULL_UP; },
                  "",
                  CONTACT,
                  {{false, "gpiochip0 line 2: Bias \"pull-up\" is not applied"}}},
        TrialCase{"DebounceRefused",
                  [](FakeKernel& k) { k.chips[0].debounceError = ENXIO; },
                  "InputEvents=\"0\"",
                  CONTACT,
                  {{false,
                    "gpiochip0 line 2: the kernel refuses DebounceMs 20 on the line (No "
                    "such device or address): the driver polls the line without it"}}},
        TrialCase{"NoInterrupt",
                  [](FakeKernel& k) { k.chips[0].edgeError = k.chips[0].debounceError = ENXIO; },
                  "",
                  CONTACT,
                  {{false,
                    "line 2: the kernel refuses DebounceMs 20 on the line (No such "
                    "device or address): the driver polls the line without it"},
                   {false, "line 2: the chip has no interrupt for the line"}}},
        TrialCase{"CounterWithoutEdges",
                  [](FakeKernel& k) { k.chips[0].edgeError = ENXIO; },
                  "InputEvents=\"0\"",
                  METER,
                  {{true,
                    "tag \"meter\": gpiochip0 line 3: the chip has no interrupt for the line, "
                    "so the kernel detects no edges on it: the counter counts nothing and its "
                    "status record reads 0.0"}}},
        TrialCase{"EdgesRefused",
                  [](FakeKernel& k) { k.chips[0].edgeError = ENXIO; },
                  "",
                  DOOR,
                  {{false,
                    "tag \"door\": gpiochip0 line 1: the chip has no interrupt for the "
                    "line, so the kernel detects no edges on it: the driver polls it"}}},
        TrialCase{"EdgesNotAsked",
                  [](FakeKernel& k) { k.chips[0].edgeError = ENXIO; },
                  "InputEvents=\"0\"",
                  DOOR,
                  {}},
        TrialCase{"HeldElsewhere",
                  [](FakeKernel& k) { k.holdElsewhere(0, 2, "other"); },
                  "",
                  std::string(DOOR) + CONTACT,
                  {{true, "tag \"contact\": line 2 of gpiochip0 is held by \"other\""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With edges refused, the check must ask twice: first with everything configured, then with the
// edge flags dropped and the bias kept.
TEST_F(TrialRequest, AsksForTheLinesWithTheRunsSettingsThenWithoutEdgesWhenRefused) {
    kernel.chips[0].edgeError = ENXIO;
    check("", CONTACT);

    ASSERT_EQ(kernel.requests.size(), 2u);
    const gpio_v2_line_request& first = kernel.requests[0];
    EXPECT_EQ(first.config.flags, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
                                      GPIO_V2_LINE_FLAG_EDGE_RISING |
                                      GPIO_V2_LINE_FLAG_EDGE_FALLING);
    // The debounce time travels as an attribute and not as a flag, in microseconds:
    // DebounceMs="20" becomes 20000.
    ASSERT_EQ(first.config.num_attrs, 1u);
    EXPECT_EQ(first.config.attrs[0].attr.id, GPIO_V2_LINE_ATTR_ID_DEBOUNCE);
    EXPECT_EQ(first.config.attrs[0].attr.debounce_period_us, 20000u);
    EXPECT_EQ(kernel.requests[1].config.flags,
              GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    EXPECT_EQ(kernel.openDescriptors(), 0);
}

TEST_F(TrialRequest, NeverRequestsALineAnotherConsumerHolds) {
    kernel.holdElsewhere(0, 2, "other");
    check("", std::string(DOOR) + CONTACT);

    EXPECT_TRUE(requested(1));
    EXPECT_FALSE(requested(2));
}

// The tag gives neither Pin nor interface, so offset 6 can only come from looking up the line
// name.
TEST_F(TrialRequest, ATagBoundByALineNameIsTriedOnTheLineFound) {
    kernel.line(0, 6).name = "contact";
    // The refusal is there to provoke a finding, whose text then shows which line was tried.
    kernel.chips[0].biasError = EINVAL;
    const DeviceReport report =
        check("", "<Tag Name=\"contact\" Type=\"DI\" Line=\"contact\" Bias=\"pull-down\"/><Tag/>");

    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_THAT(report.findings[0].text,
                HasSubstr("gpiochip0 line 6: the kernel refuses Bias \"pull-down\""));
}

}  // namespace
