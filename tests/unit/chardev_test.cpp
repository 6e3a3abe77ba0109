// SPDX-License-Identifier: MIT
// The GPIO character-device layer against a fake kernel at the ioctl boundary: the
// structures it hands the kernel, how equal line settings share a request's attributes, its
// answer to each error, the fallback around busy lines, edge events, and that every
// descriptor it opens is closed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpio/chardev.h"
#include "unit/fake_kernel.h"

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

using chardev::LineError;

// The lines of a read as (offset, level, error) triples.
struct Read {
    // A failed line is expected with level 0 beside its error, so a leftover level would fail the
    // comparison. Errors are positive errno numbers, 0 for a good read.
    int offset;
    int level;
    int error;
    bool operator==(const Read&) const = default;
};
// GoogleTest finds this through the type's namespace and prints failed comparisons with it;
// without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Read& read) {
    return out << "{" << read.offset << ", " << read.level << ", " << read.error << "}";
}
// Keeps the order of the sample, so a comparison with ElementsAre also checks that the lines come
// in ascending offset.
std::vector<Read> lines(const chardev::InputSample& sample) {
    std::vector<Read> read;
    for (const auto& line : sample.lines) read.push_back({line.offset, line.level, line.error});
    return read;
}

// With an empty description gMock builds the failure text from the matcher's name and its two
// parameters.
MATCHER_P2(Failure, offset, error, "") {
    return arg.offset == offset && arg.error == error;
}
MATCHER_P2(ChipFailed, number, error, "") {
    return arg.number == number && arg.error == error;
}

// Gives a test an empty fake kernel, to which it adds its own chips. A test that opens a chip by
// hand must also close it, or TearDown fails it.
class Chardev : public ::testing::Test {
protected:
    // Runs after the test body, when the LineRequests objects local to it are gone, and before the
    // kernel member is destroyed. So it also covers what the destructors close.
    void TearDown() override {
        EXPECT_EQ(kernel.openDescriptors(), 0) << "a descriptor outlived its run";
        EXPECT_EQ(kernel.opens, kernel.closes);
        EXPECT_EQ(kernel.badCloses, 0);
    }
    FakeKernel kernel;
};

// ---- Device names ---------------------------------------------------------------------------

struct NameCase {
    const char* entry;
    std::optional<int> number;
};
std::ostream& operator<<(std::ostream& out, const NameCase& c) {
    return out << '"' << c.entry << '"';
}
class ChipNumber : public ::testing::TestWithParam<NameCase> {};

// Just the one spelling that a number has is taken: "gpiochip12" gives 12, but "gpiochip01" gives
// nothing, since chip 1 is named "gpiochip1". 99999999999 is beyond the range of int and must be
// refused, not cut down to some other chip's number.
TEST_P(ChipNumber, IsTakenOnlyFromAnExactGpiochipName) {
    EXPECT_EQ(chardev::chipNumberOf(GetParam().entry), GetParam().number);
}
INSTANTIATE_TEST_SUITE_P(
    Entries, ChipNumber,
    ::testing::Values(NameCase{"gpiochip0", 0}, NameCase{"gpiochip12", 12},
                      NameCase{"gpiochip", std::nullopt}, NameCase{"gpiochip01", std::nullopt},
                      NameCase{"gpiochip1a", std::nullopt}, NameCase{"gpiochip-1", std::nullopt},
                      NameCase{"gpiochip99999999999", std::nullopt},
                      NameCase{"xgpiochip1", std::nullopt}, NameCase{"ttyS0", std::nullopt}));

// ---- Detection ------------------------------------------------------------------------------

TEST_F(Chardev, DetectionListsEachChipWithNameLabelAndLinesInNumberOrder) {
    // Added out of order on purpose. Sorted as text, "gpiochip10" would come before "gpiochip2";
    // the expected order is by number.
    kernel.addChip(10, 16, "gpio-sim.1-node0");
    kernel.addChip(2, 32, "pinctrl-bcm2711");
    // Entries that are no chip names. They must be passed over silently: they appear neither among
    // the chips nor among the failures.
    kernel.entries = {"null", "gpiochipX", "ttyAMA0", "gpiochip01"};
    const chardev::Detection detection = chardev::detectChips(kernel);
    ASSERT_EQ(detection.chips.size(), 2u);
    EXPECT_EQ(detection.chips[0].number, 2);
    EXPECT_EQ(detection.chips[0].name, "gpiochip2");
    EXPECT_EQ(detection.chips[0].label, "pinctrl-bcm2711");
    EXPECT_EQ(detection.chips[0].lines, 32);
    EXPECT_EQ(detection.chips[1].number, 10);
    EXPECT_EQ(detection.chips[1].label, "gpio-sim.1-node0");
    EXPECT_EQ(detection.chips[1].lines, 16);
    EXPECT_THAT(detection.failed, IsEmpty());
}

// One chip fails at open() and one at the info ioctl. Both are reported with their number and
// error, and chip 2 after them is still found. The chip that opened but gave no info must be
// closed again, which TearDown checks.
TEST_F(Chardev, DetectionReportsAChipItCannotOpenOrAskAndGoesOn) {
    kernel.addChip(0, 8).openError = EACCES;
    kernel.addChip(1, 8).infoError = ENOTTY;
    kernel.addChip(2, 8);
    const chardev::Detection detection = chardev::detectChips(kernel);
    ASSERT_EQ(detection.chips.size(), 1u);
    EXPECT_EQ(detection.chips[0].number, 2);
    EXPECT_THAT(detection.failed, ElementsAre(ChipFailed(0, EACCES), ChipFailed(1, ENOTTY)));
}

// The label fills its field to the last byte, so there is no terminating zero. Reading it as a C
// string would run on into the next field.
TEST_F(Chardev, DetectionTakesAFullLengthLabelWithoutTerminator) {
    const std::string label(GPIO_MAX_NAME_SIZE, 'L');
    kernel.addChip(0, 4, label);
    const chardev::Detection detection = chardev::detectChips(kernel);
    ASSERT_EQ(detection.chips.size(), 1u);
    EXPECT_EQ(detection.chips[0].label, label);
}

// ---- Line info ------------------------------------------------------------------------------

TEST_F(Chardev, LineInfoShowsWhoHoldsEachLine) {
    // Eight lines, so offsets 0 to 7 exist; 9 is past the end and -1 is no offset.
    kernel.addChip(0, 8);
    kernel.line(0, 3).consumer = "gpio-keys";
    kernel.line(0, 3).name = "BUTTON";
    kernel.line(0, 5).consumer = "dido-driver";
    kernel.line(0, 5).output = true;
    // The answers come in the order asked, one per offset, and a bad offset has its own error
    // instead of failing the rest.
    const auto info = chardev::lineInfo(kernel, 0, {3, 4, 5, 9, -1});
    ASSERT_EQ(info.size(), 5u);
    EXPECT_TRUE(info[0].used);
    EXPECT_EQ(info[0].consumer, "gpio-keys");
    EXPECT_EQ(info[0].name, "BUTTON");
    EXPECT_FALSE(info[0].output);
    EXPECT_FALSE(info[1].used);
    EXPECT_EQ(info[1].error, 0);
    EXPECT_TRUE(info[2].used);
    EXPECT_TRUE(info[2].output);
    EXPECT_EQ(info[3].error, EINVAL);  // the chip has no line 9
    EXPECT_EQ(info[4].error, EINVAL);
    // Five offsets but four calls. Offset 9 is left to the kernel to refuse, while -1 would turn
    // into 4294967295 in the unsigned field.
    EXPECT_EQ(kernel.callsOf(GPIO_V2_GET_LINEINFO_IOCTL), 4) << "a negative offset is not asked";
}

TEST_F(Chardev, LineInfoOfAChipThatCannotBeOpenedFailsEveryLine) {
    // A failed open stands for the lines asked: each gets an entry with that error, so the caller
    // can match answers to offsets as usual. A chip that does not exist gives ENOENT the same way.
    kernel.addChip(0, 8).openError = EPERM;
    const auto info = chardev::lineInfo(kernel, 0, {1, 2});
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].error, EPERM);
    EXPECT_EQ(info[1].error, EPERM);
    EXPECT_EQ(chardev::lineInfo(kernel, 7, {0})[0].error, ENOENT);
}

// ---- Inputs ---------------------------------------------------------------------------------

TEST_F(Chardev, InputsAreOneRequestPerChipNamingTheLinesAsked) {
    kernel.addChip(0, 32);
    kernel.addChip(1, 16);
    chardev::LineRequests run(kernel);
    EXPECT_THAT(run.requestInputs(0, {17, 3, 12, 3}), IsEmpty());
    EXPECT_THAT(run.requestInputs(1, {0}), IsEmpty());

    ASSERT_EQ(kernel.requests.size(), 2u);
    const gpio_v2_line_request& request = kernel.requests[0];
    // The index counts requests in the order the kernel got them, not chips; here the two happen
    // to agree.
    EXPECT_THAT(kernel.requestedOffsets(0), ElementsAre(3u, 12u, 17u));
    EXPECT_EQ(request.num_lines, 3u);
    EXPECT_STREQ(request.consumer, "dido-driver");
    // Plain inputs need nothing but the direction: no attributes and, as no edges are watched, no
    // event buffer of their own size.
    EXPECT_EQ(request.config.flags, GPIO_V2_LINE_FLAG_INPUT);
    EXPECT_EQ(request.config.num_attrs, 0u);
    EXPECT_EQ(request.event_buffer_size, 0u);
    EXPECT_THAT(kernel.requestedOffsets(1), ElementsAre(0u));
    EXPECT_EQ(kernel.line(0, 12).consumer, "dido-driver");
}

TEST_F(Chardev, AReadIsOneGetValuesPerRequestAndGivesRawLevels) {
    kernel.addChip(0, 32);
    kernel.line(0, 3).level = 1;
    kernel.line(0, 17).level = 1;
    chardev::LineRequests run(kernel);
    run.requestInputs(0, {3, 12, 17});

    const chardev::InputSample sample = run.readInputs(0);
    ASSERT_EQ(kernel.reads.size(), 1u);
    EXPECT_EQ(kernel.reads[0].mask, 0b111u);
    EXPECT_THAT(lines(sample), ElementsAre(Read{3, 1, 0}, Read{12, 0, 0}, Read{17, 1, 0}));
    ASSERT_NE(sample.find(12), nullptr);
    EXPECT_EQ(sample.find(12)->level, 0);
    // find() returns null for a line that was not asked for, so callers have to tell that from
    // level 0.
    EXPECT_EQ(sample.find(4), nullptr);

    kernel.line(0, 12).level = 1;
    EXPECT_EQ(run.readInputs(0).find(12)->level, 1) << "every read asks the kernel afresh";
    EXPECT_EQ(kernel.reads.size(), 2u);
    // A chip without inputs gives an empty sample, not an error.
    EXPECT_THAT(lines(run.readInputs(5)), IsEmpty()) << "a chip with no inputs";
}

// A request takes at most 64 lines, so 100 lines become 64 and 36. How they are divided over the
// two is visible only in the masks below.
TEST_F(Chardev, MoreThanSixtyFourInputsOfAChipTakeSeveralRequests) {
    kernel.addChip(0, 100);
    std::vector<int> offsets;
    for (int offset = 0; offset < 100; ++offset) offsets.push_back(offset);
    chardev::LineRequests run(kernel);
    EXPECT_THAT(run.requestInputs(0, offsets), IsEmpty());
    ASSERT_EQ(kernel.requests.size(), 2u);
    EXPECT_EQ(kernel.requests[0].num_lines + kernel.requests[1].num_lines, 100u);

    kernel.line(0, 99).level = 1;
    const chardev::InputSample sample = run.readInputs(0);
    EXPECT_EQ(sample.lines.size(), 100u);
    EXPECT_EQ(sample.find(99)->level, 1);
    ASSERT_EQ(kernel.reads.size(), 2u);
    // A set, because the order of the two requests is not fixed. It sorts ascending: the 36 low
    // bits come before the full mask. The full mask is written as ~0, since shifting a 64-bit one
    // by 64 is undefined.
    std::set<std::uint64_t> masks{kernel.reads[0].mask, kernel.reads[1].mask};
    EXPECT_THAT(masks, ElementsAre((std::uint64_t{1} << 36) - 1, ~std::uint64_t{0}));
}

// Requests that start inside a 64-bit word and span into the next, a line granted later on
// its own among them, and one request's failed read.
TEST_F(Chardev, EachLineReadsItsOwnLevelWhereverItsRequestLies) {
    kernel.addChip(0, 200);
    std::vector<int> offsets;
    for (int offset = 40; offset < 170; ++offset) {
        offsets.push_back(offset);
        // This pattern repeats after 21 lines, and 64 is no multiple of 21. Levels taken from the
        // wrong word or shifted by some lines would therefore not match.
        kernel.line(0, offset).level = offset % 3 == 0 || offset % 7 == 0;
    }
    kernel.line(0, 70).consumer = "other";
    chardev::LineRequests run(kernel);
    EXPECT_THAT(run.requestInputs(0, offsets), ElementsAre(Failure(70, EBUSY)));
    const auto expected = [&](int failedFrom, int failedTo, int error) {
        std::vector<Read> reads;
        for (int offset : offsets) {
            const bool failed = offset >= failedFrom && offset <= failedTo;
            const int busy = kernel.line(0, offset).consumer == "other" ? EBUSY : 0;
            const int why = failed ? error : busy;
            reads.push_back({offset, why ? 0 : kernel.line(0, offset).level, why});
        }
        return reads;
    };
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAreArray(expected(0, -1, 0)));

    kernel.line(0, 70).consumer.clear();
    kernel.line(0, 70).level = 1;
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAreArray(expected(0, -1, 0)))
        << "the line released since is read in its own request";
    EXPECT_EQ(kernel.line(0, 70).consumer, "dido-driver");

    // The read of the first request fails: its lines, one run of them, and no others.
    kernel.failNext[GPIO_V2_LINE_GET_VALUES_IOCTL] = EIO;
    const std::vector<Read> read = lines(run.readInputs(0));
    const auto first =
        std::find_if(read.begin(), read.end(), [](const Read& line) { return line.error == EIO; });
    // Guards the use of `first` below, and shows that the planned failure reached a read at all.
    ASSERT_NE(first, read.end());
    const auto failed =
        std::count_if(read.begin(), read.end(), [](const Read& line) { return line.error == EIO; });
    // The failed range is rebuilt from its first line and its length. That matches only if the
    // failed lines follow one another without a gap, so this also checks that no line of another
    // request was marked. Which request is read first is left open.
    EXPECT_THAT(read, ElementsAreArray(expected(
                          first->offset, first->offset + static_cast<int>(failed) - 1, EIO)));
    // The failure lasted for one call; the requests were kept and read well again.
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAreArray(expected(0, -1, 0)));
}

// Two busy lines among five. The good lines around them must still be granted, and the busy ones
// are tried again at each read until their holder lets go.
TEST_F(Chardev, ABusyLineFailsOnlyItselfAndIsReadOnceItIsReleased) {
    kernel.addChip(0, 16);
    kernel.line(0, 5).consumer = "other";
    kernel.line(0, 9).consumer = "other";
    kernel.line(0, 6).level = 1;
    chardev::LineRequests run(kernel);
    EXPECT_THAT(run.requestInputs(0, {2, 5, 6, 9, 11}),
                ElementsAre(Failure(5, EBUSY), Failure(9, EBUSY)));

    const std::size_t readsBefore = kernel.reads.size();
    const chardev::InputSample sample = run.readInputs(0);
    EXPECT_THAT(lines(sample), ElementsAre(Read{2, 0, 0}, Read{5, 0, EBUSY}, Read{6, 1, 0},
                                           Read{9, 0, EBUSY}, Read{11, 0, 0}));
    // The new attempt during the read must not have taken the line from its holder.
    EXPECT_EQ(kernel.line(0, 5).consumer, "other");
    // How many requests the good lines were divided into is left open. The test checks just that a
    // read costs one call for each request held, whatever their number.
    const int heldRequests = kernel.openDescriptors() - 1;  // less the chip's own
    EXPECT_EQ(static_cast<int>(kernel.reads.size() - readsBefore), heldRequests);

    kernel.line(0, 5).consumer.clear();
    kernel.line(0, 5).level = 1;
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAre(Read{2, 0, 0}, Read{5, 1, 0}, Read{6, 1, 0},
                                                      Read{9, 0, EBUSY}, Read{11, 0, 0}));
    EXPECT_EQ(kernel.line(0, 5).consumer, "dido-driver");
}

// How a request refused for one of its lines is answered, per error number.
struct RefusalCase {
    const char* name;
    int error;
    // If false, the error is about the whole chip, and asking for the lines in smaller groups
    // would fail again for each group.
    bool oneLine;  // the error concerns that line only: the others are still requested
};
std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}
class InputRefusal : public Chardev, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InputRefusal, FailsTheLinesTheErrorConcerns) {
    kernel.addChip(0, 8);
    kernel.lineErrors[4] = GetParam().error;
    chardev::LineRequests run(kernel);
    const auto failures = run.requestInputs(0, {1, 2, 4, 6});
    const chardev::InputSample sample = run.readInputs(0);
    if (GetParam().oneLine) {
        EXPECT_THAT(failures, ElementsAre(Failure(4, GetParam().error)));
        EXPECT_THAT(lines(sample), ElementsAre(Read{1, 0, 0}, Read{2, 0, 0},
                                               Read{4, 0, GetParam().error}, Read{6, 0, 0}));
    } else {
        EXPECT_THAT(failures,
                    ElementsAre(Failure(1, GetParam().error), Failure(2, GetParam().error),
                                Failure(4, GetParam().error), Failure(6, GetParam().error)));
        // Refused requests are counted too. More than two would mean that the lines were tried in
        // smaller groups although the error concerns the chip.
        EXPECT_EQ(kernel.requests.size(), 2u) << "one at set-up, one again at the read";
        // No request was granted, so there is no descriptor on which values could be read.
        EXPECT_THAT(kernel.reads, IsEmpty());
    }
}
// EINVAL counts as an error of one line because an offset that the chip lacks gives it. The last
// three would meet the other lines of the chip just as well.
INSTANTIATE_TEST_SUITE_P(Errors, InputRefusal,
                         ::testing::Values(RefusalCase{"Busy", EBUSY, true},
                                           RefusalCase{"NoSuchLine", EINVAL, true},
                                           RefusalCase{"IoError", EIO, true},
                                           RefusalCase{"ChipGone", ENODEV, false},
                                           RefusalCase{"NotPermitted", EPERM, false},
                                           RefusalCase{"AccessDenied", EACCES, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offset 8 is the first one past an eight-line chip and is refused by the kernel; -1 must be
// refused without asking it.
TEST_F(Chardev, AnOffsetTheChipLacksFailsAloneAndNegativeOnesAreNeverAsked) {
    kernel.addChip(0, 8);
    chardev::LineRequests run(kernel);
    EXPECT_THAT(run.requestInputs(0, {-1, 0, 8}),
                ElementsAre(Failure(-1, EINVAL), Failure(8, EINVAL)));
    for (size_t i = 0; i < kernel.requests.size(); ++i) {
        // A negative offset that had been passed on would appear here as a huge unsigned number.
        for (std::uint32_t offset : kernel.requestedOffsets(i)) EXPECT_LE(offset, 8u);
    }
    // Refused offsets stay in the sample with their error, so a reader finds an entry for each
    // offset it asked for.
    EXPECT_THAT(lines(run.readInputs(0)),
                ElementsAre(Read{-1, 0, EINVAL}, Read{0, 0, 0}, Read{8, 0, EINVAL}));
}

// The inputs stay registered although the chip could not be opened. That is what lets a later read
// open the chip and ask for them without another requestInputs().
TEST_F(Chardev, AChipThatCannotBeOpenedFailsItsInputsWithTheOpenError) {
    kernel.addChip(0, 8).openError = EACCES;
    chardev::LineRequests run(kernel);
    EXPECT_THAT(run.requestInputs(0, {1, 2}), ElementsAre(Failure(1, EACCES), Failure(2, EACCES)));
    // A chip number that does not exist fails in the same way, with ENOENT.
    EXPECT_THAT(run.requestInputs(3, {1}), ElementsAre(Failure(1, ENOENT)));
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAre(Read{1, 0, EACCES}, Read{2, 0, EACCES}));

    kernel.chips[0].openError = 0;
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAre(Read{1, 0, 0}, Read{2, 0, 0}))
        << "the chip is opened again at the next read";
}

// failNext makes one call fail. The second read gives good levels, so the request was neither
// given up nor marked as broken.
TEST_F(Chardev, AFailedReadFailsTheLinesOfThatRequestForThatReadOnly) {
    kernel.addChip(0, 8);
    kernel.line(0, 2).level = 1;
    chardev::LineRequests run(kernel);
    run.requestInputs(0, {1, 2});
    kernel.failNext[GPIO_V2_LINE_GET_VALUES_IOCTL] = EIO;
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAre(Read{1, 0, EIO}, Read{2, 0, EIO}));
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAre(Read{1, 0, 0}, Read{2, 1, 0}));
}

TEST_F(Chardev, AskingAgainForLinesAlreadyRequestedAddsOnlyTheNewOnes) {
    kernel.addChip(0, 8);
    chardev::LineRequests run(kernel);
    run.requestInputs(0, {1, 2});
    EXPECT_THAT(run.requestInputs(0, {2, 3}), IsEmpty());
    ASSERT_EQ(kernel.requests.size(), 2u);
    EXPECT_THAT(kernel.requestedOffsets(1), ElementsAre(3u));
    // Two requests by now, one sample with three lines: a read brings together what the chip's
    // requests hold.
    EXPECT_EQ(run.readInputs(0).lines.size(), 3u);
}

// ---- Outputs --------------------------------------------------------------------------------

TEST_F(Chardev, TheFirstWriteRequestsTheLineAsAnOutputWithItsValueAndHoldsIt) {
    // The first write has no request to set a value on. It makes one that names the line as an
    // output and carries the level, so that the line does not show another level in between.
    kernel.addChip(0, 32);
    chardev::LineRequests run(kernel);
    int error = -1;
    EXPECT_TRUE(run.write(0, 17, 1, &error));

    ASSERT_EQ(kernel.requests.size(), 1u);
    const gpio_v2_line_request& request = kernel.requests[0];
    EXPECT_THAT(kernel.requestedOffsets(0), ElementsAre(17u));
    EXPECT_STREQ(request.consumer, "dido-driver");
    EXPECT_EQ(request.config.flags, GPIO_V2_LINE_FLAG_OUTPUT);
    ASSERT_EQ(request.config.num_attrs, 1u);
    EXPECT_EQ(request.config.attrs[0].attr.id,
              static_cast<std::uint32_t>(GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES));
    // Value and mask both use bit 0, the place of the request's single line, and not bit 17.
    EXPECT_EQ(request.config.attrs[0].attr.values, 1u);
    EXPECT_EQ(request.config.attrs[0].mask, 1u);
    EXPECT_THAT(kernel.writes, IsEmpty()) << "the request itself drives the value";
    EXPECT_EQ(kernel.line(0, 17).level, 1);
    EXPECT_EQ(kernel.line(0, 17).consumer, "dido-driver");
    EXPECT_TRUE(kernel.line(0, 17).output);
}

// Three writes but two set calls: the first value went out with the request, so writes[0] is the 0
// of the second write and writes[1] the 1 of the third.
TEST_F(Chardev, ALaterWriteSetsTheValueOnTheHeldRequest) {
    kernel.addChip(0, 32);
    chardev::LineRequests run(kernel);
    ASSERT_TRUE(run.write(0, 17, 1));
    EXPECT_TRUE(run.write(0, 17, 0));
    EXPECT_TRUE(run.write(0, 17, 1));
    EXPECT_EQ(kernel.requests.size(), 1u);
    ASSERT_EQ(kernel.writes.size(), 2u);
    EXPECT_EQ(kernel.writes[0].bits, 0u);
    EXPECT_EQ(kernel.writes[0].mask, 1u);
    EXPECT_EQ(kernel.writes[1].bits, 1u);
    EXPECT_EQ(kernel.line(0, 17).level, 1);

    // Another line gets its own request, so lines can be taken one after the other without
    // releasing those already held.
    EXPECT_TRUE(run.write(0, 18, 0));
    EXPECT_EQ(kernel.requests.size(), 2u) << "each output line has its own request";
}

// A write the kernel does not take, per cause.
struct WriteCase {
    const char* name;
    int offset;
    int value;
    // The errno number that write() must store through its pointer while returning false.
    int error;
};
std::ostream& operator<<(std::ostream& out, const WriteCase& c) {
    return out << c.name;
}
class RefusedWrite : public Chardev, public ::testing::WithParamInterface<WriteCase> {};

// Two causes are set up by the case's name: "ChipDenied" makes the open fail and "NoChip" writes
// to chip 4, which was not added. Renaming either case would change what it tests.
TEST_P(RefusedWrite, ReturnsFalseWithTheError) {
    kernel.addChip(0, 8).openError = GetParam().name == std::string("ChipDenied") ? EACCES : 0;
    kernel.line(0, 3).consumer = "other";
    chardev::LineRequests run(kernel);
    int error = 0;
    EXPECT_FALSE(run.write(GetParam().name == std::string("NoChip") ? 4 : 0, GetParam().offset,
                           GetParam().value, &error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(kernel.line(0, 3).consumer, "other");
}
INSTANTIATE_TEST_SUITE_P(Causes, RefusedWrite,
                         ::testing::Values(WriteCase{"HeldElsewhere", 3, 1, EBUSY},
                                           WriteCase{"NoSuchLine", 8, 1, EINVAL},
                                           WriteCase{"ValueTwo", 1, 2, EINVAL},
                                           WriteCase{"ValueMinusOne", 1, -1, EINVAL},
                                           WriteCase{"NegativeOffset", -1, 1, EINVAL},
                                           WriteCase{"NoChip", 1, 1, ENOENT},
                                           WriteCase{"ChipDenied", 1, 1, EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused line must not be remembered as held or as lost: the next write asks the kernel afresh
// and succeeds once the holder is gone.
TEST_F(Chardev, AWriteRefusedForABusyLineIsRequestedAgainAtTheNextWrite) {
    kernel.addChip(0, 8);
    kernel.line(0, 3).consumer = "other";
    chardev::LineRequests run(kernel);
    EXPECT_FALSE(run.write(0, 3, 1));
    kernel.line(0, 3).consumer.clear();
    EXPECT_TRUE(run.write(0, 3, 1));
    EXPECT_EQ(kernel.line(0, 3).level, 1);
}

// The failed call must leave three things as they were: the level, the request, and the chance to
// write again. The last count proves that the later write used the first request.
TEST_F(Chardev, AFailedSetOnAHeldLineReturnsFalseAndKeepsTheRequest) {
    kernel.addChip(0, 8);
    chardev::LineRequests run(kernel);
    ASSERT_TRUE(run.write(0, 3, 1));
    kernel.failNext[GPIO_V2_LINE_SET_VALUES_IOCTL] = EIO;
    int error = 0;
    EXPECT_FALSE(run.write(0, 3, 0, &error));
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(kernel.line(0, 3).level, 1);
    EXPECT_TRUE(run.write(0, 3, 0));
    EXPECT_EQ(kernel.requests.size(), 1u);
}

// A line held for later writes, at each level it may have and as an input or an output.
struct HoldCase {
    const char* name;
    int level;
    // The direction before hold(). The steps are expected to be the same for both, since hold()
    // does not ask which it is.
    bool output;
};

class HeldLine : public Chardev, public ::testing::WithParamInterface<HoldCase> {};

// hold() takes a line over without changing its level. It asks for the line with no direction,
// reads it, then makes it an output with the level just read. Asked for as an output at once, it
// would need a value before the level is known.
TEST_P(HeldLine, IsRequestedAsItIsReadAndMadeAnOutputAtThatLevel) {
    kernel.addChip(0, 8);
    kernel.line(0, 3).level = GetParam().level;
    kernel.line(0, 3).output = GetParam().output;
    chardev::LineRequests run(kernel);
    int level = -1;
    ASSERT_TRUE(run.hold(0, 3, level));
    EXPECT_EQ(level, GetParam().level);
    // The order is the point of the test: the read has to come between the request and the change
    // of direction.
    EXPECT_THAT(kernel.callsNaming(0, 3),
                ElementsAre(GPIO_V2_GET_LINE_IOCTL, GPIO_V2_LINE_GET_VALUES_IOCTL,
                            GPIO_V2_LINE_SET_CONFIG_IOCTL));
    ASSERT_EQ(kernel.requests.size(), 1u);
    EXPECT_EQ(kernel.requests[0].config.flags, 0u) << "neither direction: the line as it is";
    EXPECT_EQ(kernel.requests[0].config.num_attrs, 0u);
    ASSERT_EQ(kernel.configs.size(), 1u);
    const gpio_v2_line_config& config = kernel.configs[0];
    EXPECT_EQ(config.flags, GPIO_V2_LINE_FLAG_OUTPUT);
    ASSERT_EQ(config.num_attrs, 1u) << "the value goes with the direction";
    EXPECT_EQ(config.attrs[0].attr.id, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
    EXPECT_EQ(config.attrs[0].mask, 1u);
    EXPECT_EQ(config.attrs[0].attr.values, static_cast<std::uint64_t>(GetParam().level));
    // The level read is the one and only level driven so far, so a line at 1 was not pulled to 0
    // for a moment.
    EXPECT_THAT(kernel.drivenLevels(0, 3), ElementsAre(GetParam().level));
    EXPECT_TRUE(kernel.line(0, 3).output);

    // A second hold() of the same line must not ask for it again: the kernel would answer EBUSY,
    // because the run itself holds it.
    ASSERT_TRUE(run.hold(0, 3, level)) << "held already: read on its request";
    EXPECT_EQ(kernel.requests.size(), 1u);
    // 1 - level is the opposite level, so the write is a real change in each of the cases.
    ASSERT_TRUE(run.write(0, 3, 1 - GetParam().level));
    EXPECT_EQ(kernel.requests.size(), 1u) << "a write sets it on the held request";
    EXPECT_THAT(kernel.drivenLevels(0, 3), ElementsAre(GetParam().level, 1 - GetParam().level));
}

INSTANTIATE_TEST_SUITE_P(Levels, HeldLine,
                         ::testing::Values(HoldCase{"InputAt0", 0, false},
                                           HoldCase{"InputAt1", 1, false},
                                           HoldCase{"OutputAt0", 0, true},
                                           HoldCase{"OutputAt1", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// hold() can fail at its request, its read or its change of configuration. Each of these is made
// to fail in turn, and the line must not stay requested after it.
TEST_F(Chardev, ALineThatCannotBeHeldIsLeftAsItWasAndReleased) {
    kernel.addChip(0, 8);
    kernel.line(0, 3).level = 1;
    chardev::LineRequests run(kernel);
    int level = -1, error = 0;
    kernel.holdElsewhere(0, 2, "someone");
    EXPECT_FALSE(run.hold(0, 2, level, &error));
    EXPECT_EQ(error, EBUSY);
    // The first failure comes before the level is known and the second after it. Both rounds use
    // the same line, so the second would already fail with EBUSY if the first had kept its
    // request.
    for (const unsigned long failing :
         {GPIO_V2_LINE_GET_VALUES_IOCTL,
          static_cast<unsigned long>(GPIO_V2_LINE_SET_CONFIG_IOCTL)}) {
        kernel.failNext[failing] = EIO;
        EXPECT_FALSE(run.hold(0, 3, level, &error));
        EXPECT_EQ(error, EIO);
        EXPECT_EQ(kernel.requestsNaming(0, 3), 0) << "the request was released";
    }
    // Neither round got as far as driving the line.
    EXPECT_THAT(kernel.drivenLevels(0, 3), IsEmpty());
    EXPECT_EQ(kernel.line(0, 3).level, 1);
    run.close();
    EXPECT_FALSE(run.hold(0, 3, level, &error));
    // After close() the answer is ECANCELED, which a caller can tell from an error of the line.
    EXPECT_EQ(error, ECANCELED);
    EXPECT_EQ(kernel.openDescriptors(), 0);
}

// ---- Inputs and outputs of one run ----------------------------------------------------------

TEST_F(Chardev, ALineDeclaredAnOutputIsNotRequestedAsAnInput) {
    kernel.addChip(0, 8);
    chardev::LineRequests run(kernel);
    EXPECT_THAT(run.requestInputs(0, {1, 2}, {2, 5}), ElementsAre(Failure(2, EBUSY)));
    ASSERT_EQ(kernel.requests.size(), 1u);
    EXPECT_THAT(kernel.requestedOffsets(0), ElementsAre(1u));
    EXPECT_TRUE(run.write(0, 2, 1));
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAre(Read{1, 0, 0}, Read{2, 0, EBUSY}));
    EXPECT_EQ(kernel.line(0, 2).level, 1);
    EXPECT_TRUE(kernel.line(0, 2).output);
}

// The reverse of the test above: here the input came first. Turning the line into an output would
// end its reading, so the write gets EBUSY and the direction stays.
TEST_F(Chardev, AWriteToALineThisRunReadsIsRefusedAndTheInputGoesOn) {
    kernel.addChip(0, 8);
    chardev::LineRequests run(kernel);
    run.requestInputs(0, {4});
    int error = 0;
    EXPECT_FALSE(run.write(0, 4, 1, &error));
    EXPECT_EQ(error, EBUSY);
    EXPECT_FALSE(kernel.line(0, 4).output);
    EXPECT_THAT(lines(run.readInputs(0)), ElementsAre(Read{4, 0, 0}));
}

// ---- End of the run -------------------------------------------------------------------------

TEST_F(Chardev, CloseReleasesEveryLineAndNothingIsRequestedAfterIt) {
    // Sets up what a run can hold: inputs on two chips, a line that is still being waited for, and
    // two outputs.
    kernel.addChip(0, 16);
    kernel.addChip(1, 16);
    kernel.line(0, 5).consumer = "other";
    chardev::LineRequests run(kernel);
    run.requestInputs(0, {1, 2, 5, 7});
    run.requestInputs(1, {0});
    ASSERT_TRUE(run.write(1, 3, 1));
    ASSERT_TRUE(run.write(1, 4, 0));
    ASSERT_GT(kernel.openDescriptors(), 0);

    run.close();
    EXPECT_EQ(kernel.openDescriptors(), 0);
    for (int offset : {1, 2, 7}) EXPECT_EQ(kernel.line(0, offset).consumer, "");
    EXPECT_EQ(kernel.line(0, 5).consumer, "other");
    EXPECT_EQ(kernel.line(1, 3).consumer, "");

    // Compared at the end: a write, a request or a read after close() must not open a chip, not
    // even to close it again at once.
    const int opens = kernel.opens;
    int error = 0;
    EXPECT_FALSE(run.write(1, 3, 1, &error));
    EXPECT_EQ(error, ECANCELED);
    EXPECT_THAT(run.requestInputs(0, {1}), ElementsAre(Failure(1, ECANCELED)));
    // The lines asked for earlier are forgotten too: the sample is empty instead of listing them
    // with an error.
    EXPECT_THAT(lines(run.readInputs(0)), IsEmpty());
    EXPECT_EQ(kernel.opens, opens);
    run.close();  // a second close finds nothing to close
}

TEST_F(Chardev, DestroyingTheRunClosesEveryDescriptor) {
    kernel.addChip(0, 100);
    kernel.line(0, 40).consumer = "other";
    {
        chardev::LineRequests run(kernel);
        std::vector<int> offsets;
        for (int offset = 0; offset < 90; ++offset) offsets.push_back(offset);
        run.requestInputs(0, offsets, {95});
        run.readInputs(0);
        ASSERT_TRUE(run.write(0, 95, 1));
        // More than the chip and a single request: the inputs that were granted are 89 lines,
        // which already take at least two.
        ASSERT_GT(kernel.openDescriptors(), 2);
    }
    EXPECT_EQ(kernel.openDescriptors(), 0);  // TearDown checks opens against closes too
}

// ---- Threads --------------------------------------------------------------------------------

TEST_F(Chardev, HostWritesAreSerialisedAndReadsGoOnBesideThem) {
    kernel.addChip(0, 16);
    chardev::LineRequests run(kernel);
    run.requestInputs(0, {0, 1, 2});
    constexpr int WRITERS = 4;
    constexpr int WRITES = 200;
    std::atomic<bool> reading{true};
    std::atomic<int> goodReads{0};
    std::thread poll([&] {
        while (reading) {
            const chardev::InputSample sample = run.readInputs(0);
            // Counts only complete samples, so a read that was disturbed by a write does not pass
            // for a good one.
            if (sample.lines.size() == 3 && sample.lines[0].error == 0) ++goodReads;
        }
    });
    std::atomic<int> refused{0};
    std::vector<std::thread> hosts;
    for (int writer = 0; writer < WRITERS; ++writer) {
        hosts.emplace_back([&, writer] {
            for (int i = 0; i < WRITES; ++i) {
                // Every writer's first write races for the same line.
                if (!run.write(0, 8, i & 1)) ++refused;
                // The writer's own line. i & 1 gives 0, 1, 0, 1 and so on, so successive writes
                // change the level.
                if (!run.write(0, 9 + writer, i & 1)) ++refused;
            }
        });
    }
    // The writers are joined before the reader is told to stop, so the reading spans the whole
    // time of the writing.
    for (auto& host : hosts) host.join();
    reading = false;
    poll.join();

    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(kernel.outputCallsOverlapped);
    EXPECT_EQ(kernel.requests.size(), 1u + 1u + WRITERS) << "one request per output line";
    EXPECT_GT(goodReads, 0);
}

// ---- Requests as values ---------------------------------------------------------------------

using chardev::Bias;
using chardev::Direction;
using chardev::Edges;
using chardev::LineConfig;
using chardev::LineSettings;

// Leaves the direction at the default of LineSettings, which expected() below takes as an input
// because it is not Output.
LineSettings input(Bias bias = Bias::AsIs, Edges edges = Edges::None,
                   std::uint32_t debounceUs = 0) {
    LineSettings settings;
    settings.bias = bias;
    settings.edges = edges;
    settings.debounceUs = debounceUs;
    return settings;
}
LineSettings output(int value, Bias bias = Bias::AsIs) {
    LineSettings settings;
    settings.direction = Direction::Output;
    settings.outputValue = value;
    settings.bias = bias;
    return settings;
}

// What a request asks of each line, read back as the kernel reads it: the flags, debounce
// and starting level the fake took for the line.
struct Granted {
    std::uint64_t flags;
    std::uint32_t debounceUs;
    int level;
    bool operator==(const Granted&) const = default;
};
// Flags are printed in hex; std::dec puts the stream back, or the period and level after them
// would come out in hex too.
std::ostream& operator<<(std::ostream& out, const Granted& g) {
    return out << "{flags " << std::hex << g.flags << std::dec << ", " << g.debounceUs << " us, "
               << g.level << "}";
}
// Works out what the kernel should see straight from the settings, without the code under test.
// Edges::Both sets two flags. For an input the level is 0, because the lines of a freshly added
// chip stand at 0.
Granted expected(const LineSettings& settings) {
    std::uint64_t flags = settings.direction == Direction::Output ? GPIO_V2_LINE_FLAG_OUTPUT
                                                                  : GPIO_V2_LINE_FLAG_INPUT;
    if (settings.bias == Bias::PullUp) flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    if (settings.bias == Bias::PullDown) flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    if (settings.bias == Bias::Disabled) flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    if (settings.edges == Edges::Rising || settings.edges == Edges::Both)
        flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    if (settings.edges == Edges::Falling || settings.edges == Edges::Both)
        flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    return {flags, settings.debounceUs,
            settings.direction == Direction::Output ? settings.outputValue : 0};
}

struct GroupingCase {
    const char* name;
    // The order counts: the first line gives the request its own flags, and the k-th line is bit k
    // in the masks.
    std::vector<LineConfig> lines;
    // Counted per distinct set of flags, not per line: two lines that differ from the first in the
    // same way share one attribute.
    std::uint32_t flagAttributes;      // lines whose flags are not the request's own
    std::uint32_t debounceAttributes;  // one per distinct period
    // One attribute is enough for the outputs whatever their levels, since it carries a bit for
    // each line.
    bool valueAttribute;               // some line is an output
};
std::ostream& operator<<(std::ostream& out, const GroupingCase& c) {
    return out << c.name;
}
class RequestGrouping : public Chardev, public ::testing::WithParamInterface<GroupingCase> {};

// Looks at the request from two sides. First it counts the attributes by kind in the built
// structure; then it sends the lines to the fake kernel and compares what each was granted. The
// count shows the sharing, the grant shows that no line got another's settings.
TEST_P(RequestGrouping, SharesOneAttributeAmongEqualSettingsAndGrantsEachLineItsOwn) {
    const GroupingCase& c = GetParam();
    const chardev::BuiltRequest built = chardev::buildLineRequest(c.lines);
    ASSERT_EQ(built.refusal.error, 0) << built.refusal.reason;
    const gpio_v2_line_config& config = built.request.config;
    std::uint32_t flags = 0, debounces = 0, values = 0;
    for (std::uint32_t a = 0; a < config.num_attrs; ++a) {
        // A comparison adds 1 if it is true, so these are three counts in one pass.
        flags += config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS;
        debounces += config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        values += config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    }
    EXPECT_EQ(flags, c.flagAttributes);
    EXPECT_EQ(debounces, c.debounceAttributes);
    EXPECT_EQ(values, c.valueAttribute ? 1u : 0u);
    // Lines with the same flags as the first need no attribute; the others override these.
    EXPECT_EQ(config.flags, expected(c.lines[0].settings).flags) << "the first line's flags";

    kernel.addChip(0, 16);
    // Opened by the test and not by LineRequests, so the test closes it at the end as well.
    const int chip = kernel.open("/dev/gpiochip0");
    chardev::RequestResult requested = chardev::requestLines(kernel, chip, c.lines);
    ASSERT_EQ(requested.refusal.error, 0) << std::strerror(requested.refusal.error);
    std::vector<int> offsets;
    for (const LineConfig& line : c.lines) {
        offsets.push_back(line.offset);
        const FakeKernel::Line& granted = kernel.line(0, line.offset);
        EXPECT_EQ((Granted{granted.flags, granted.debounceUs, granted.level}),
                  expected(line.settings))
            << "line " << line.offset;
    }
    EXPECT_EQ(requested.request.offsets(), offsets) << "bit k is the k-th line given";
    requested.request.close();
    kernel.close(chip);
}
INSTANTIATE_TEST_SUITE_P(
    Settings, RequestGrouping,
    ::testing::Values(
        GroupingCase{"PlainInputs", {{3, input()}, {1, input()}, {7, input()}}, 0, 0, false},
        GroupingCase{"OneOutput", {{5, output(1)}}, 0, 0, true},
        GroupingCase{
            "OutputsAtBothLevels", {{5, output(1)}, {6, output(0)}, {7, output(1)}}, 0, 0, true},
        GroupingCase{"BiasesGroupedWhereverTheLinesStand",
                     {{0, input(Bias::PullUp)},
                      {1, input(Bias::PullDown)},
                      {2, input(Bias::PullUp)},
                      {3, input(Bias::PullDown)},
                      {4, input()}},
                     2,
                     0,
                     false},
        GroupingCase{"DebouncePeriodsApartFromFlags",
                     {{0, input(Bias::AsIs, Edges::Both, 5000)},
                      {1, input(Bias::AsIs, Edges::Both, 1000)},
                      {2, input(Bias::AsIs, Edges::Both, 5000)},
                      {3, input(Bias::AsIs, Edges::Both)}},
                     0,
                     2,
                     false},
        GroupingCase{"InputsAndOutputsTogether",
                     {{0, input(Bias::PullUp, Edges::Rising, 2000)},
                      {1, output(1)},
                      {2, input(Bias::PullUp, Edges::Falling)},
                      {3, output(0, Bias::PullDown)},
                      {4, input(Bias::PullUp, Edges::Rising)}},
                     3,
                     1,
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chardev, ARequestTakesTenAttributesAndRefusesAnEleventh) {
    // Ten lines with ten different periods, 1000 to 10000 microseconds, fill the attributes
    // exactly. The periods start at k + 1 because a period of 0 asks for no debounce and would
    // take no attribute.
    std::vector<LineConfig> lines;
    for (std::uint32_t k = 0; k < 10; ++k)
        lines.push_back({static_cast<int>(k), input(Bias::AsIs, Edges::None, 1000 * (k + 1))});
    const chardev::BuiltRequest ten = chardev::buildLineRequest(lines);
    ASSERT_EQ(ten.refusal.error, 0) << ten.refusal.reason;
    EXPECT_EQ(ten.request.config.num_attrs, 10u);

    kernel.addChip(0, 16);
    const int chip = kernel.open("/dev/gpiochip0");
    // This line has no period, but its pull-up differs from the flags of the first line and so
    // needs an attribute of its own.
    lines.push_back({10, input(Bias::PullUp)});  // an eleventh: its flags
    const chardev::RequestResult refused = chardev::requestLines(kernel, chip, lines);
    EXPECT_EQ(refused.refusal.error, E2BIG);
    EXPECT_EQ(refused.refusal.reason,
              "the lines' settings need 11 attributes; a request takes at most 10");
    EXPECT_FALSE(refused.request.held());
    // The limit is found while the request is being built, so the kernel sees nothing of it.
    EXPECT_THAT(kernel.requests, IsEmpty()) << "the kernel is not asked";
    kernel.close(chip);
}

struct InvalidCase {
    const char* name;
    std::vector<LineConfig> lines;
    const char* reason;
};
std::ostream& operator<<(std::ostream& out, const InvalidCase& c) {
    return out << c.name;
}
class InvalidRequest : public ::testing::TestWithParam<InvalidCase> {};

// Needs no kernel: these faults are found from the lines alone. The reason names the offending
// line or number, and its exact wording is part of the check.
TEST_P(InvalidRequest, IsRefusedWithEinvalAndItsReason) {
    const chardev::BuiltRequest built = chardev::buildLineRequest(GetParam().lines);
    EXPECT_EQ(built.refusal.error, EINVAL);
    EXPECT_EQ(built.refusal.reason, GetParam().reason);
}
// Offsets 0 to count - 1, so nothing but their number can be wrong with them.
std::vector<LineConfig> manyLines(int count) {
    std::vector<LineConfig> lines;
    for (int k = 0; k < count; ++k) lines.push_back({k, input()});
    return lines;
}
// 65 is the first count above the limit. The repeated offset has different settings the second
// time and is refused all the same, since one line cannot be both input and output.
INSTANTIATE_TEST_SUITE_P(
    Causes, InvalidRequest,
    ::testing::Values(
        InvalidCase{"NoLines", {}, "0 lines; a request takes 1 to 64"},
        InvalidCase{"SixtyFiveLines", manyLines(65), "65 lines; a request takes 1 to 64"},
        InvalidCase{"NegativeOffset", {{2, input()}, {-1, input()}}, "line -1 is no offset"},
        InvalidCase{"RepeatedOffset",
                    {{2, input()}, {3, input()}, {2, output(1)}},
                    "line 2 is named twice"},
        InvalidCase{"OutputValueTwo", {{4, output(2)}}, "line 4: value 2 is neither 0 nor 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel refuses a request whose reserved fields are not zero, so bytes left over from the
// stack would make it fail now and then. The lines are chosen so that flags, debounce and value
// attributes all occur.
TEST(LineRequestBuild, LeavesEveryByteItDoesNotSetZero) {
    const std::vector<LineConfig> lines{
        {9, input(Bias::PullUp, Edges::Both, 700)}, {2, output(1)}, {4, input(Bias::PullDown)}};
    const chardev::BuiltRequest built = chardev::buildLineRequest(lines, 256);
    ASSERT_EQ(built.refusal.error, 0);
    EXPECT_EQ(built.request.event_buffer_size, 256u);
    EXPECT_EQ(built.request.num_lines, 3u);

    // Clear what the builder sets; the padding and everything unused must be zero already.
    gpio_v2_line_request rest = built.request;
    for (std::uint32_t k = 0; k < rest.num_lines; ++k) rest.offsets[k] = 0;
    std::memset(rest.consumer, 0, sizeof rest.consumer);
    rest.config.flags = 0;
    for (std::uint32_t a = 0; a < rest.config.num_attrs; ++a) {
        // Clears the three parts of an attribute that the builder fills. Its padding is left
        // alone, so that the comparison below sees it.
        gpio_v2_line_config_attribute& attribute = rest.config.attrs[a];
        attribute.mask = 0;
        attribute.attr.id = 0;
        attribute.attr.flags = 0;  // the widest member of the union
    }
    // The counts are cleared after the loops, which still need them as their limits.
    rest.config.num_attrs = 0;
    rest.num_lines = 0;
    rest.event_buffer_size = 0;
    const gpio_v2_line_request zero{};
    // Compares all bytes of the structure, reserved fields and unused array entries among them.
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof zero), 0);
    EXPECT_STREQ(built.request.consumer, "dido-driver");
}

// A request owns its descriptor. Moving must hand it on and leave the source empty, or it would be
// closed twice; assigning must first release what the target held.
TEST_F(Chardev, ARequestClosesItsDescriptorOnceWhereverItIsMoved) {
    kernel.addChip(0, 8);
    const int chip = kernel.open("/dev/gpiochip0");
    const LineConfig first{1, input()}, second{2, input()};
    {
        chardev::LineRequest a = chardev::requestLines(kernel, chip, {&first, 1}).request;
        ASSERT_TRUE(a.held());
        const int fd = a.fd();
        chardev::LineRequest b(std::move(a));
        // Looking at `a` after the move is intended: a request that was moved from holds nothing
        // and can be asked so.
        EXPECT_FALSE(a.held());
        EXPECT_EQ(b.fd(), fd);
        EXPECT_EQ(kernel.line(0, 1).consumer, "dido-driver");

        chardev::LineRequest c = chardev::requestLines(kernel, chip, {&second, 1}).request;
        c = std::move(b);  // releases line 2, takes over line 1
        EXPECT_EQ(kernel.line(0, 2).consumer, "");
        EXPECT_EQ(kernel.line(0, 1).consumer, "dido-driver");
        EXPECT_EQ(c.fd(), fd);
        EXPECT_EQ(kernel.closes, 1);
    }
    // At the end of the scope three objects were destroyed, but only `c` still had a descriptor to
    // close.
    EXPECT_EQ(kernel.line(0, 1).consumer, "");
    kernel.close(chip);
}

TEST_F(Chardev, EdgeEventsMakeARequestReadableAndAreReadWhole) {
    kernel.addChip(0, 8);
    const int chip = kernel.open("/dev/gpiochip0");
    const std::vector<LineConfig> lines{{3, input(Bias::AsIs, Edges::Both)},
                                        {5, input(Bias::AsIs, Edges::Rising)}};
    chardev::LineRequest request = chardev::requestLines(kernel, chip, lines).request;
    ASSERT_TRUE(request.held());
    // This is the system's own poll(), so the fake has to give out real descriptors that become
    // readable when an event is queued.
    pollfd ready{request.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << "no event yet";
    // Room for two events, while three will be queued, so the third has to wait for the second
    // call.
    gpio_v2_line_event events[2];
    // Without an event the read returns at once with -EAGAIN instead of blocking.
    EXPECT_EQ(request.readEvents(events), -EAGAIN);

    EXPECT_TRUE(kernel.edge(0, 3, true));
    EXPECT_FALSE(kernel.edge(0, 5, false)) << "line 5 watches rising edges only";
    EXPECT_TRUE(kernel.edge(0, 3, false));
    EXPECT_TRUE(kernel.edge(0, 5, true));
    EXPECT_EQ(::poll(&ready, 1, 0), 1);

    ASSERT_EQ(request.readEvents(events), 2);
    EXPECT_EQ(events[0].offset, 3u);
    EXPECT_EQ(events[0].id, static_cast<std::uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
    EXPECT_EQ(events[1].offset, 3u);
    EXPECT_EQ(events[1].id, static_cast<std::uint32_t>(GPIO_V2_LINE_EVENT_FALLING_EDGE));
    EXPECT_EQ(events[1].line_seqno, 2u);
    ASSERT_EQ(request.readEvents(events), 1);
    EXPECT_EQ(events[0].offset, 5u);
    EXPECT_EQ(events[0].seqno, 3u);
    EXPECT_EQ(events[0].line_seqno, 1u);
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << "every event was read";
    EXPECT_EQ(kernel.levelOf(0, 5), 1);

    // One byte too few for an event. The size is checked before anything else is handed out, so
    // the answer is -EINVAL and not a cut-off event.
    char small[sizeof(gpio_v2_line_event) - 1];
    EXPECT_EQ(kernel.read(request.fd(), small, sizeof small), -EINVAL)
        << "the kernel hands out whole events only";
    request.close();
    kernel.close(chip);
}

// ---- Edge events of a run's inputs ----------------------------------------------------------

constexpr std::uint64_t BOTH_EDGES = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;

// The form in which requestInputs() takes settings: by offset. Lines asked for without an entry
// are plain inputs, and an entry for a line not asked for is allowed.
std::map<int, LineSettings> watching(std::initializer_list<int> offsets) {
    std::map<int, LineSettings> settings;
    for (int offset : offsets) settings[offset] = input(Bias::AsIs, Edges::Both);
    return settings;
}

// Watched and plain lines share one request and so one descriptor. readEdges() finds the request
// by its descriptor and reports the chip, because the events themselves carry just the offset.
TEST_F(Chardev, WatchedInputsAskBothEdgesAndTheLargestBufferAndTheirEventsAreDecoded) {
    kernel.addChip(0, 8);
    chardev::LineRequests requests(kernel);
    EXPECT_THAT(requests.requestInputs(0, {2, 4, 6}, {}, watching({2, 6})), IsEmpty());
    ASSERT_EQ(kernel.requests.size(), 1u);
    EXPECT_EQ(kernel.requests[0].event_buffer_size, chardev::EVENT_BUFFER_MAX);
    EXPECT_EQ(kernel.line(0, 2).flags & BOTH_EDGES, BOTH_EDGES);
    EXPECT_EQ(kernel.line(0, 6).flags & BOTH_EDGES, BOTH_EDGES);
    EXPECT_EQ(kernel.line(0, 4).flags & BOTH_EDGES, 0u) << "a line not named is a plain input";
    EXPECT_THAT(requests.droppedSettings(), IsEmpty());

    const std::vector<int> fds = requests.edgeDescriptors();
    ASSERT_EQ(fds.size(), 1u);
    ASSERT_TRUE(kernel.edge(0, 6, false));
    ASSERT_TRUE(kernel.edge(0, 2, true));
    ASSERT_TRUE(kernel.edge(0, 6, true));
    int chip = -1;
    std::vector<chardev::EdgeEvent> events;
    // The limit of two leaves the third event queued for the next call. The order is that of the
    // edges across lines: 6, 2, 6.
    ASSERT_TRUE(requests.readEdges(fds[0], chip, events, 2)) << "a batch of two";
    EXPECT_EQ(chip, 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].offset, 6);
    EXPECT_FALSE(events[0].rising);
    EXPECT_EQ(events[0].lineSeqno, 1u);
    EXPECT_EQ(events[1].offset, 2);
    EXPECT_TRUE(events[1].rising);
    ASSERT_TRUE(requests.readEdges(fds[0], chip, events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].offset, 6);
    EXPECT_TRUE(events[0].rising);
    EXPECT_EQ(events[0].lineSeqno, 2u);

    EXPECT_FALSE(requests.readEdges(fds[0] + 1000, chip, events)) << "no request of the run";
    requests.close();
    // The same number was valid a moment ago. After close() it belongs to no request and must be
    // refused, since the system may give it to another file.
    EXPECT_FALSE(requests.readEdges(fds[0], chip, events));
    EXPECT_THAT(requests.edgeDescriptors(), IsEmpty());
}

TEST_F(Chardev, EachEventTellsTheEdgesItsLineLostBeforeItFromTheGapInItsSequence) {
    kernel.addChip(0, 8);
    chardev::LineRequests requests(kernel);
    std::map<int, LineSettings> settings = watching({6});
    settings[2] = input(Bias::AsIs, Edges::Rising);
    ASSERT_THAT(requests.requestInputs(0, {2, 4, 6}, {}, settings), IsEmpty());
    const chardev::InputSample sample = requests.readInputs(0);
    // `edges` tells whether the line is held with edge detection, one edge or both, so a reader
    // knows which lines send events.
    EXPECT_TRUE(sample.find(2)->edges);
    EXPECT_TRUE(sample.find(6)->edges);
    EXPECT_FALSE(sample.find(4)->edges) << "a plain input";

    ASSERT_TRUE(kernel.edge(0, 2, true));
    ASSERT_TRUE(kernel.edge(0, 6, false, 5));
    ASSERT_TRUE(kernel.edge(0, 2, true, 2));
    ASSERT_TRUE(kernel.edge(0, 6, true));
    // Line 2's numbers run up to 2^32 - 1 and wrap to 0: no gap.
    ASSERT_TRUE(kernel.edge(0, 2, true, 0xFFFFFFFFu - 5));
    ASSERT_TRUE(kernel.edge(0, 2, true));
    const std::vector<int> fds = requests.edgeDescriptors();
    ASSERT_EQ(fds.size(), 1u);
    int chip = -1;
    std::vector<chardev::EdgeEvent> events;
    ASSERT_TRUE(requests.readEdges(fds[0], chip, events));
    std::vector<std::pair<int, std::uint32_t>> lost;
    for (const chardev::EdgeEvent& event : events) lost.emplace_back(event.offset, event.lost);
    EXPECT_THAT(lost,
                ElementsAre(std::pair{2, 0u}, std::pair{6, 5u}, std::pair{2, 2u}, std::pair{6, 0u},
                            std::pair{2, 0xFFFFFFFFu - 5}, std::pair{2, 0u}));
    EXPECT_EQ(events[5].lineSeqno, 0u);
}

TEST_F(Chardev, AChipWithoutInterruptsIsPolledAndNamedOnce) {
    kernel.addChip(0, 8).edgeError = ENXIO;
    kernel.setLevel(0, 3, 1);
    chardev::LineRequests requests(kernel);
    EXPECT_THAT(requests.requestInputs(0, {1, 3}, {}, watching({1, 3, 5})), IsEmpty())
        << "the lines are still read";
    EXPECT_EQ(kernel.line(0, 3).flags & BOTH_EDGES, 0u);
    EXPECT_THAT(requests.edgeDescriptors(), IsEmpty());
    // droppedSettings() hands over what was given up since the last call and forgets it, so the
    // second call returns nothing.
    const std::vector<chardev::LineRequests::Dropped> dropped = requests.droppedSettings();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].chip, 0);
    EXPECT_TRUE(dropped[0].edges);
    EXPECT_THAT(dropped[0].debounce, IsEmpty()) << "nothing asked a debounce period";
    EXPECT_THAT(requests.droppedSettings(), IsEmpty()) << "named once";

    const std::size_t before = kernel.requests.size();
    EXPECT_THAT(requests.requestInputs(0, {5}), IsEmpty());
    ASSERT_EQ(kernel.requests.size(), before + 1) << "a later line is asked without edges at once";
    EXPECT_EQ(kernel.requests.back().config.flags & BOTH_EDGES, 0u);
    const chardev::InputSample sample = requests.readInputs(0);
    ASSERT_NE(sample.find(3), nullptr);
    EXPECT_EQ(sample.find(3)->level, 1);
    EXPECT_FALSE(sample.find(3)->edges) << "held without edge detection";
}

// Without an interrupt gpiolib cannot debounce a line in software: the kernel refuses the
// debounce period with ENXIO, with edges or without them.
TEST_F(Chardev, AChipThatCannotDebounceIsPolledUndebouncedAndItsLinesNamedOnce) {
    // A reference into the fake kernel, so the errors set through it apply to the chip that the
    // run will open.
    FakeKernel::Chip& chip = kernel.addChip(0, 8);
    chip.edgeError = ENXIO;
    chip.debounceError = ENXIO;
    kernel.setLevel(0, 3, 1);
    chardev::LineRequests requests(kernel);
    // Three kinds of line: 1 watches edges without a period, 3 has a bias, edges and a period, and
    // 5 has settings but is asked for only later.
    std::map<int, LineSettings> settings = watching({1});
    settings[3] = input(Bias::PullUp, Edges::Both, 20000);
    settings[5] = input(Bias::AsIs, Edges::Rising, 5000);
    EXPECT_THAT(requests.requestInputs(0, {1, 3}, {}, settings), IsEmpty())
        << "the lines are still read";
    EXPECT_EQ(kernel.line(0, 3).debounceUs, 0u);
    EXPECT_EQ(kernel.line(0, 3).flags & BOTH_EDGES, 0u);
    // Just what the chip refuses is given up. Dropping the whole settings would lose the pull-up
    // and with it the level of an open contact.
    EXPECT_NE(kernel.line(0, 3).flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP, 0u) << "bias is kept";
    EXPECT_THAT(requests.edgeDescriptors(), IsEmpty());
    std::vector<chardev::LineRequests::Dropped> dropped = requests.droppedSettings();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(dropped[0].edges);
    EXPECT_THAT(dropped[0].debounce, ElementsAre(3)) << "line 1 asked no debounce period";
    EXPECT_EQ(dropped[0].debounceError, ENXIO);

    const std::size_t before = kernel.requests.size();
    EXPECT_THAT(requests.requestInputs(0, {5}), IsEmpty());
    ASSERT_EQ(kernel.requests.size(), before + 1) << "a later line is asked undebounced at once";
    EXPECT_EQ(kernel.requests.back().config.num_attrs, 0u);
    dropped = requests.droppedSettings();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].edges) << "the chip's edges were named already";
    EXPECT_THAT(dropped[0].debounce, ElementsAre(5));
    EXPECT_THAT(requests.droppedSettings(), IsEmpty());

    const chardev::InputSample sample = requests.readInputs(0);
    for (int offset : {1, 3, 5}) {
        ASSERT_NE(sample.find(offset), nullptr) << offset;
        EXPECT_EQ(sample.find(offset)->error, 0) << offset;
    }
    EXPECT_EQ(sample.find(3)->level, 1);
}

TEST_F(Chardev, ADebounceRefusedWithoutEdgesIsDroppedAndOtherRefusalsStillFailTheLine) {
    kernel.addChip(0, 8).debounceError = ENXIO;
    kernel.lineErrors[6] = EBUSY;
    chardev::LineRequests requests(kernel);
    std::map<int, LineSettings> settings;
    settings[2] = input(Bias::AsIs, Edges::None, 10000);
    settings[6] = input(Bias::AsIs, Edges::None, 10000);
    const std::vector<chardev::LineError> refused =
        requests.requestInputs(0, {2, 4, 6}, {}, settings);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].offset, 6);
    EXPECT_EQ(refused[0].error, EBUSY);
    const std::vector<chardev::LineRequests::Dropped> dropped = requests.droppedSettings();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].edges) << "no edges were asked";
    EXPECT_THAT(dropped[0].debounce, ElementsAre(2));
    const chardev::InputSample sample = requests.readInputs(0);
    EXPECT_EQ(sample.find(2)->error, 0);
    EXPECT_EQ(sample.find(4)->error, 0);
    EXPECT_EQ(sample.find(6)->error, EBUSY);
}

// ---- The running system's kernel ------------------------------------------------------------

TEST(SystemKernel, ReportsTheErrorNumberOfEachCall) {
    // The real system calls, with errors returned as negative errno numbers instead of -1 and
    // errno.
    chardev::Kernel& kernel = chardev::systemKernel();
    EXPECT_EQ(kernel.open("/dev/gpiochip-none"), -ENOENT);
    const int fd = kernel.open("/dev/null");
    ASSERT_GE(fd, 0);
    // Without this flag a program started by the process would inherit the descriptor and keep a
    // line held.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    gpiochip_info info{};
    // User-mode QEMU passes no GPIO ioctl on to the kernel and answers ENOSYS itself.
    EXPECT_THAT(kernel.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info), AnyOf(-ENOTTY, -ENOSYS));
    EXPECT_EQ(kernel.close(fd), 0);
    // The number is free after the first close, so the second one must report it. This relies on
    // nothing else in the process opening a file in between.
    EXPECT_EQ(kernel.close(fd), -EBADF);
    EXPECT_FALSE(kernel.deviceNames().empty()) << "/dev lists something";
}

TEST(SystemKernel, ReadsWhatADescriptorHolds) {
    chardev::Kernel& kernel = chardev::systemKernel();
    int fds[2];
    // A pipe stands in for a line request, so the read can be tested without a GPIO chip.
    // O_NONBLOCK makes the read of the empty pipe return instead of waiting.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    gpio_v2_line_event written{};
    written.offset = 7;
    ASSERT_EQ(write(fds[1], &written, sizeof written), static_cast<ssize_t>(sizeof written));
    gpio_v2_line_event read{};
    EXPECT_EQ(kernel.read(fds[0], &read, sizeof read), static_cast<ssize_t>(sizeof read));
    EXPECT_EQ(read.offset, 7u);
    // The single event has been taken out, so the pipe is empty while its write end is still open.
    // With that end closed the answer would be 0, the end of the file.
    EXPECT_EQ(kernel.read(fds[0], &read, sizeof read), -EAGAIN);
    EXPECT_EQ(kernel.close(fds[0]), 0);
    EXPECT_EQ(kernel.close(fds[1]), 0);
    EXPECT_EQ(kernel.read(fds[0], &read, sizeof read), -EBADF);
}

}  // namespace
