/*
 * Checks how a regional mode turns locale answers into program settings, and how a version object
 * finds the numbers of a loaded module. The settings tests install a locale query or change
 * LC_ALL, call SetInternational and read the result back through Settings(). Settings, error
 * block, locale query and LC_ALL belong to the whole process, so a fixture saves them before each
 * of these tests and puts them back afterwards. The version tests load small fixture libraries
 * first, because the lookup goes by the modules loaded in the process, and compare major, minor,
 * build and platform.
 */
#include "tessel/errors/platform_queries.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "default_handler_fixture.hpp"
#include "tessel/runtime/error.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/settings.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {
namespace {

// ---------------------------------------------------------------------------------------------
// SetInternational

// Restores the settings, the error block, the locale query and LC_ALL; records the error
// records that reach the error block.
class InternationalTest : public ::testing::Test {
  protected:
    // The settings are copied before anything else so that TearDown can undo whatever a test
    // changes. The block installed here keeps each argument that is an error record and answers
    // false, which becomes the result of Throw() for an error that reaches it. It captures this,
    // so it has to be replaced before the fixture is destroyed.
    void SetUp() override {
        saved_settings_ = Settings();
        previous_block_ = SetErrorBlock(Value(MakeCodeBlock([this](const Array& args) {
            if (auto record = Arg(args, 1).As<Error>()) records_.push_back(record);
            return Value(false);
        })));
        // An empty query leaves the answers to the process locale, which is what the LC_ALL test
        // relies on. Tests that need fixed answers install their own query over it.
        previous_query_ = SetLocaleQuery({});
        // The text is copied because a later setenv may invalidate the pointer that getenv
        // returned. An unset variable leaves the optional empty, which differs from a variable set
        // to an empty string.
        if (const char* lc_all = std::getenv("LC_ALL")) saved_lc_all_ = lc_all;
    }
    void TearDown() override {
        if (saved_lc_all_)
            ::setenv("LC_ALL", saved_lc_all_->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
        SetLocaleQuery(previous_query_);
        SetErrorBlock(previous_block_);
        SetSettings(saved_settings_);
    }

    // A locale that answers the items in the table and no others.
    static void UseLocale(std::map<LocaleItem, std::string> answers) {
        // The query stays installed after this function returns, so it owns the table. An item
        // missing from the table gives nullopt, which makes SetInternational use its default; an
        // empty string in the table would count as an answer.
        SetLocaleQuery([answers = std::move(answers)](LocaleItem item) {
            const auto found = answers.find(item);
            return found == answers.end() ? std::nullopt
                                          : std::optional<std::string>(found->second);
        });
    }
    // A locale that answers the decimal separator "," and raises an error when it is asked for
    // `failing`; the temporary error block never returns from that error.
    static void UseLocaleFailingAt(LocaleItem failing) {
        // The "," is a marker: it differs from the "." of the classic mode, so a test can tell
        // that the steps before the failing item were applied. Items other than the separator and
        // the failing one get nullopt and thus their defaults.
        SetLocaleQuery([failing](LocaleItem item) -> std::optional<std::string> {
            if (item == failing) {
                auto record = std::make_shared<Error>();
                record->Description = "locale query failed";
                record->Throw();
                ADD_FAILURE() << "the temporary error block returned";
            }
            return item == LocaleItem::DecimalSeparator ? std::optional<std::string>(",")
                                                        : std::nullopt;
        });
    }
    // The facts are captured by value, since the query is called long after the caller's object
    // may be gone. Each item is translated by LocaleText at the moment it is asked for.
    static void UseLocaleFacts(const LocaleFacts& facts) {
        SetLocaleQuery([facts](LocaleItem item) { return LocaleText(facts, item); });
    }

    // Filled by the block from SetUp in the order of arrival. An error swallowed by the temporary
    // block inside SetInternational does not show up here.
    std::vector<ErrorPtr> records_;

  private:
    ProgramSettings saved_settings_;
    Value previous_block_;
    LocaleQuery previous_query_;
    std::optional<std::string> saved_lc_all_;
};

const Symbol kWindows("Windows");
const Symbol kBinary("Binary");
const Symbol kClassic("Classic");

TEST_F(InternationalTest, DateFormatTakesOrderSeparatorAndYearWidthFromTheLocale) {
    struct Case {
        std::string picture, order, separator, expected;
    };
    // The order text "0" puts the month first, "1" the day and "2" the year. For "d/M/yyyy" with
    // order "1" and separator "/", day and month are widened to two letters and the four y give a
    // four-digit year, so the result is DD/MM/YYYY.
    const std::vector<Case> cases = {
        {"dd.MM.yyyy", "1", ".", "DD.MM.YYYY"},
        {"M/d/yy", "0", "/", "MM/DD/YY"},
        {"yyyy-MM-dd", "2", "-", "YYYY-MM-DD"},
        {"d/M/yyyy", "1", "/", "DD/MM/YYYY"},  // only the order, the separator and the width
        {"yy.MM.dd", "7", ".", "MM.DD.YY"},    // an unknown order counts as month first
    };
    for (const Case& c : cases) {
        UseLocale({{LocaleItem::ShortDateFormat, c.picture},
                   {LocaleItem::ShortDateOrder, c.order},
                   {LocaleItem::DateSeparator, c.separator}});
        SetInternational(kWindows);
        EXPECT_EQ(GetSetting("DATEFORMAT").AsString(), c.expected) << c.picture;
    }
}

TEST_F(InternationalTest, AnsweredItemsSetTheFormats) {
    // Every answer differs from the default or from its stored form, so a value that was ignored
    // would show. TimeFormat "1" means the 24-hour clock, each designator is stored with a space
    // in front, and the digits "3" become the number 3.
    UseLocale({{LocaleItem::DecimalSeparator, ",x"},
               {LocaleItem::ThousandsSeparator, "."},
               {LocaleItem::TimeSeparator, "h"},
               {LocaleItem::TimeFormat, "1"},
               {LocaleItem::MorningDesignator, "vorm."},
               {LocaleItem::AfternoonDesignator, "nachm."},
               {LocaleItem::FractionalDigits, "3"}});
    SetInternational(kWindows);
    const ProgramSettings s = Settings();
    EXPECT_EQ(s.decimal_separator, ",");  // the first character only
    EXPECT_EQ(s.thousands_separator, ".");
    EXPECT_EQ(s.time_separator, "h");
    EXPECT_FALSE(s.twelve_hour_clock);
    EXPECT_EQ(s.am_suffix, " vorm.");
    EXPECT_EQ(s.pm_suffix, " nachm.");
    EXPECT_EQ(s.decimals, 3);
    // The regional mode has the number 1 and uses the same number for the collation. Century and
    // epoch are not asked of the locale; the mode sets them to true and 1910 itself.
    EXPECT_EQ(s.international_mode, 1);
    EXPECT_EQ(s.collation, 1);
    EXPECT_TRUE(s.century);
    EXPECT_EQ(s.epoch, 1910);
}

TEST_F(InternationalTest, UnansweredItemsGiveTheDefaults) {
    // Both values are set away from what the regional mode gives, so the 2 decimals and the
    // century found at the end must come from the call and not from an earlier state.
    SetSetting("CENTURY", false);
    SetSetting("DECIMALS", 5);
    UseLocale({});
    SetInternational(kWindows);
    const ProgramSettings s = Settings();
    EXPECT_EQ(s.decimal_separator, ".");
    EXPECT_EQ(s.thousands_separator, ",");
    EXPECT_EQ(s.time_separator, ":");
    EXPECT_TRUE(s.twelve_hour_clock);
    EXPECT_EQ(s.am_suffix, " am");
    EXPECT_EQ(s.pm_suffix, " pm");
    EXPECT_EQ(s.date_format, "MM/DD/YY");  // the lower-case fallback picture has no "YYYY"
    EXPECT_EQ(s.decimals, 2);
    EXPECT_TRUE(s.century);
}

TEST_F(InternationalTest, ModesReturnTheModeInForceBefore) {
    // The result of this first call is ignored, as it depends on the mode in force before the
    // test. A call without an argument only reports the mode and changes nothing.
    SetInternational(kWindows);
    EXPECT_EQ(SetInternational(), kWindows);
    EXPECT_EQ(SetInternational(kClassic), kWindows);
    EXPECT_EQ(SetInternational(), kClassic);
    EXPECT_EQ(SetInternational(Symbol("binary")), kClassic);  // symbols ignore letter case
    EXPECT_EQ(SetInternational(), kBinary);
}

TEST_F(InternationalTest, FixedModesSetTheClassicFormats) {
    struct Case {
        Symbol mode;
        int mode_number;
    };
    // Each round first applies a regional mode with a decimal comma and a twelve-hour clock
    // (TimeFormat "0"), so the fixed mode has something to undo. The epoch is set after that call
    // because the regional mode would overwrite 1950 with 1910.
    for (const Case& c : {Case{kBinary, 2}, Case{kClassic, 0}}) {
        UseLocale({{LocaleItem::DecimalSeparator, ","}, {LocaleItem::TimeFormat, "0"}});
        SetInternational(kWindows);
        SetSetting("EPOCH", 1950);
        SetInternational(c.mode);
        const ProgramSettings s = Settings();
        EXPECT_EQ(s.decimal_separator, ".") << c.mode.Name();
        EXPECT_EQ(s.thousands_separator, ",");
        EXPECT_EQ(s.time_separator, ":");
        EXPECT_FALSE(s.twelve_hour_clock);
        EXPECT_EQ(s.am_suffix, "");
        EXPECT_EQ(s.pm_suffix, "");
        EXPECT_EQ(s.date_format, "MM/DD/YY");
        EXPECT_EQ(s.decimals, 2);
        EXPECT_EQ(s.collation, c.mode_number);
        EXPECT_EQ(s.international_mode, c.mode_number);
        EXPECT_FALSE(s.century);
        EXPECT_EQ(s.epoch, 1950);  // the epoch is the regional mode's only
    }
}

TEST_F(InternationalTest, AnUnknownModeRaisesTheInternationalErrorAndChangesNothing) {
    SetInternational(kClassic);
    const std::string date_format = Settings().date_format;
    struct Case {
        Value mode;
        std::string arg;
    };
    // A mode has to be a symbol: the string "Windows" is refused although the symbol of that name
    // is valid. The record's Arg is the value as text, so the symbol appears in upper case as
    // METRIC while the string keeps its letters.
    for (const Case& c :
         {Case{Symbol("Metric"), "METRIC"}, Case{1, "1"}, Case{"Windows", "Windows"}}) {
        // Emptied in each round so that exactly one record per refused mode can be required. The
        // size check is an ASSERT because the lines after it index the vector.
        records_.clear();
        EXPECT_EQ(SetInternational(c.mode), kClassic);
        ASSERT_EQ(records_.size(), 1u);
        EXPECT_EQ(records_[0]->SubSystem, "International");
        EXPECT_EQ(records_[0]->GenCode, 30u);
        EXPECT_TRUE(records_[0]->CanDefault);
        EXPECT_EQ(records_[0]->Arg, c.arg);
    }
    EXPECT_EQ(Settings().date_format, date_format);
    EXPECT_EQ(Settings().international_mode, 0);
}

TEST_F(InternationalTest, AnErrorWhileApplyingEndsTheRemainingStepsQuietly) {
    SetInternational(kClassic);
    const Value block_before = ErrorBlock();
    // The classic mode left ".", an empty suffix and the century off. The comma and " am"
    // therefore prove that the separator and designator steps ran before the date order was asked
    // for, and the century still being off proves that its step comes later.
    UseLocaleFailingAt(LocaleItem::ShortDateOrder);
    EXPECT_EQ(SetInternational(kWindows), kClassic);
    EXPECT_EQ(Settings().decimal_separator, ",");  // applied before the failure
    EXPECT_EQ(Settings().am_suffix, " am");
    EXPECT_EQ(Settings().date_format, "MM/DD/YY");  // not reached
    EXPECT_FALSE(Settings().century);
    // The temporary block must be gone even though the steps ended early; otherwise later errors
    // of the program would be swallowed too.
    EXPECT_EQ(ErrorBlock(), block_before);
    EXPECT_TRUE(records_.empty());  // the program's block never saw it
}

// While one thread applies the settings, an error raised on another goes to the program's block
// (before, the temporary block served every thread and ended the program from the other one).
TEST_F(InternationalTest, TheTemporaryBlockServesTheApplyingThreadOnly) {
    // The two promises hold the applying thread inside its first locale question. It signals
    // applying, then waits for go_on, and in between the main thread raises its own error while
    // the temporary block is certainly in force.
    std::promise<void> applying;
    std::promise<void> go_on;
    std::shared_future<void> go_on_signal = go_on.get_future().share();
    std::atomic<bool> asked{false};
    SetLocaleQuery([&](LocaleItem) -> std::optional<std::string> {
        // Only the first question takes part in the handshake. The query is asked for several
        // items, and a second set_value on the same promise would throw.
        if (!asked.exchange(true)) {
            applying.set_value();
            go_on_signal.wait();
        }
        return std::nullopt;
    });
    std::thread applier([] { SetInternational(kWindows); });
    applying.get_future().wait();

    // The error can be defaulted, so Throw() may return to the caller with the block's answer.
    // Here that is the false of the recording block, which shows that the block from SetUp handled
    // it.
    auto harmless = std::make_shared<Error>();
    harmless->GenCode = 5;
    harmless->CanDefault = true;
    const Value answer = harmless->Throw();
    go_on.set_value();
    // The thread has to finish before the test ends, because the query it runs refers to promises
    // and flags on this stack.
    applier.join();

    EXPECT_EQ(answer, Value(false));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0], harmless);
    EXPECT_EQ(SetInternational(), kWindows);
}

// Errors inside the settings of two threads at once each end their own thread's steps.
TEST_F(InternationalTest, ConcurrentCallsEachSwallowTheirOwnErrors) {
    SetInternational(kClassic);
    const Value block_before = ErrorBlock();
    // The clock format is asked for after the decimal separator and before the designators. A
    // failure here therefore leaves the comma in place but keeps the empty suffix of the classic
    // mode.
    UseLocaleFailingAt(LocaleItem::TimeFormat);
    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Four threads with 25 rounds make 100 calls, and each of them runs into the error.
            // The counter rises only after a thread has come through all its rounds, so 4 means
            // that no error ended a thread early.
            for (int round = 0; round < 25; ++round) SetInternational(kWindows);
            ++finished;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(ErrorBlock(), block_before);
    EXPECT_EQ(Settings().decimal_separator, ",");    // applied before the failure
    EXPECT_EQ(Settings().am_suffix, std::string());  // not reached
}

// The formats of real locales as the C library describes them.
TEST_F(InternationalTest, LocaleFactsBecomeRegionalSettings) {
    struct Case {
        const char* name;
        LocaleFacts facts;
        std::string date_format, decimal, thousands, time_separator, am;
        bool twelve_hour;
    };
    // An empty thousands separator, as in "C", gives the default ",", unlike an empty designator.
    // "%r" and "%-l" mean a twelve-hour clock, "%T" and "%H" a 24-hour one. In sv_SE the three
    // bytes E2 80 AF, a narrow no-break space in UTF-8, become the single byte A0. The Japanese
    // texts lead to the defaults "/", ":" and " am" and to a two-digit year, while the order year,
    // month, day is still taken.
    const std::vector<Case> cases = {
        {"C",
         {".", "", "%m/%d/%y", "%H:%M:%S", "AM", "PM", false},
         "MM/DD/YY",
         ".",
         ",",
         ":",
         " AM",
         false},
        {"en_US",
         {".", ",", "%m/%d/%Y", "%r", "AM", "PM", true},
         "MM/DD/YYYY",
         ".",
         ",",
         ":",
         " AM",
         true},
        {"de_DE",
         {",", ".", "%d.%m.%Y", "%T", "", "", true},
         "DD.MM.YYYY",
         ",",
         ".",
         ":",
         " ",
         false},  // an empty designator is an answer
        {"sv_SE",
         {",", "\xE2\x80\xAF", "%F", "%H.%M.%S", "fm", "em", true},
         "YYYY-MM-DD",
         ",",
         "\xA0",
         ".",
         " fm",
         false},
        {"fr_FR in Latin-1",
         {",", "\xA0", "%d/%m/%Y", "%T", "", "", false},
         "DD/MM/YYYY",
         ",",
         "\xA0",
         ":",
         " ",
         false},
        {"ja_JP",
         {".", ",", "%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", "%H\xE6\x99\x82%M",
          "\xE5\x8D\x88\xE5\x89\x8D", "\xE5\x8D\x88\xE5\xBE\x8C", true},
         "YY/MM/DD",
         ".",
         ",",
         ":",
         " am",
         false},
        {"es_ES with flags",
         {",", ".", "%-d/%-m/%y", "%-l:%M %p", "a. m.", "p. m.", true},
         "DD/MM/YY",
         ",",
         ".",
         ":",
         " a. m.",
         true},
    };
    for (const Case& c : cases) {
        // The formats pass through LocaleText and then SetInternational, so each row checks both
        // steps together: "%d.%m.%Y" becomes the picture "dd.MM.yyyy" and then the setting
        // "DD.MM.YYYY".
        UseLocaleFacts(c.facts);
        SetInternational(kWindows);
        const ProgramSettings s = Settings();
        EXPECT_EQ(s.date_format, c.date_format) << c.name;
        EXPECT_EQ(s.decimal_separator, c.decimal) << c.name;
        EXPECT_EQ(s.thousands_separator, c.thousands) << c.name;
        EXPECT_EQ(s.time_separator, c.time_separator) << c.name;
        EXPECT_EQ(s.am_suffix, c.am) << c.name;
        EXPECT_EQ(s.twelve_hour_clock, c.twelve_hour) << c.name;
    }
}

TEST_F(InternationalTest, LocaleTextGivesTheWindowsNotation) {
    const LocaleFacts de{",", ".", "%d.%m.%Y", "%T", "", "", true};
    EXPECT_EQ(LocaleText(de, LocaleItem::ShortDateFormat), "dd.MM.yyyy");
    EXPECT_EQ(LocaleText(de, LocaleItem::ShortDateOrder), "1");
    EXPECT_EQ(LocaleText(de, LocaleItem::TimeFormat), "1");
    EXPECT_EQ(LocaleText(de, LocaleItem::MorningDesignator), "");
    EXPECT_EQ(LocaleText(de, LocaleItem::FractionalDigits), std::nullopt);
    // The decimal point is a UTF-8 sequence cut short, and the byte FF cannot occur in UTF-8, so
    // neither gives an answer. "%e" becomes a single d and "%b" becomes MMM. "%I%M" has no text
    // between its parts, hence no time separator, but "%I" still tells the twelve-hour clock, "0".
    const LocaleFacts broken{"\xE2\x80", "\xFF", "%e %b %Y", "%I%M", "AM", "PM", true};
    EXPECT_EQ(LocaleText(broken, LocaleItem::DecimalSeparator), std::nullopt);
    EXPECT_EQ(LocaleText(broken, LocaleItem::ThousandsSeparator), std::nullopt);
    EXPECT_EQ(LocaleText(broken, LocaleItem::ShortDateFormat), "d MMM yyyy");
    EXPECT_EQ(LocaleText(broken, LocaleItem::DateSeparator), " ");
    EXPECT_EQ(LocaleText(broken, LocaleItem::TimeSeparator), std::nullopt);  // no separator
    EXPECT_EQ(LocaleText(broken, LocaleItem::TimeFormat), "0");
}

TEST_F(InternationalTest, TheProcessLocaleIsReadFromTheEnvironment) {
    ::setenv("LC_ALL", "C", 1);
    // The environment is read at the time of the call, so setting LC_ML just before is enough.
    // SetInternational takes the same route here because SetUp left the locale query empty.
    const auto facts = ProcessLocaleFacts();
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->decimal_point, ".");
    EXPECT_EQ(facts->date_format, "%m/%d/%y");
    SetInternational(kWindows);
    EXPECT_EQ(Settings().date_format, "MM/DD/YY");
    EXPECT_FALSE(Settings().twelve_hour_clock);
    EXPECT_EQ(Settings().am_suffix, " AM");

    ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    // A locale that the system does not know gives no facts at all, and the defaults apply. The
    // suffix tells the two cases apart: " AM" comes from the C locale, " am" is the default.
    EXPECT_FALSE(ProcessLocaleFacts().has_value());
    SetInternational(kWindows);
    EXPECT_TRUE(Settings().twelve_hour_clock);
    EXPECT_EQ(Settings().am_suffix, " am");
}

class InternationalLogTest : public ErrorHandlerTest {};

// The error has to reach the default handler, which writes the log. The InternationalTest fixture
// would not do, since its recording block takes the error first.
TEST_F(InternationalLogTest, AnUnknownModeIsWrittenToTheErrorLog) {
    SetSetting("ERRORLOG", true);
    SetSetting("BEEP", false);
    SetInternational(Symbol("Metric"));
    const std::string log = LogText();
    EXPECT_NE(log.find("SubSystem       :International\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Error Code:  30 ["), std::string::npos) << log;
    EXPECT_NE(log.find("Argument: METRIC\r\n"), std::string::npos) << log;
}

// Start-up runs once per process, so it is checked in a fresh one.
TEST(InternationalStartupTest, StartupSetsTheRegionalMode) {
    // In this style the child process starts the test program anew and runs only this test,
    // instead of going on from a fork of a process that may have other threads or earlier state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The mode is set to 0 beforehand, so the regional mode and the century can only come from
    // Startup(). The child reports through its exit code: 0 if both hold, otherwise 1.
    EXPECT_EXIT(
        {
            SetSetting("INTERNATIONAL", 0);
            Startup();
            std::exit(SetInternational() == kWindows && Settings().century ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// WinDllVersion

// Loads a fixture library for the test and unloads it afterwards.
class LoadedLibrary {
  public:
    // RTLD_NOW resolves all symbols at once, so a library with missing ones fails here and not in
    // the middle of a test. RTLD_LOCAL keeps its symbols out of the lookup of other libraries.
    explicit LoadedLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    // The object owns the handle. A copy would close the same handle a second time.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    bool Loaded() const { return handle_ != nullptr; }
    // T must be the type the library gave the variable, and the library must be loaded and export
    // the name, as nothing is checked here. The reference is valid only while this object lives.
    template <class T>
    T& Variable(const char* name) const {
        return *static_cast<T*>(::dlsym(handle_, name));
    }

  private:
    void* handle_;
};

void ExpectVersion(const WinDllVersion& v, std::uint32_t major, std::uint32_t minor,
                   std::uint32_t build, std::uint32_t platform) {
    EXPECT_EQ(v.MajorVersion(), major) << v.DLL();
    EXPECT_EQ(v.MinorVersion(), minor) << v.DLL();
    EXPECT_EQ(v.Build(), build) << v.DLL();
    EXPECT_EQ(v.PlatformID(), platform) << v.DLL();
    EXPECT_EQ(v.IsWinNT(), platform == kPlatformNT) << v.DLL();
}

TEST(WinDllVersionTest, AModuleThatIsNotLoadedKeepsTheNumbersZero) {
    // "lib" is the beginning of many loaded file names, and an empty name the beginning of all;
    // neither may match. The object still keeps the name it was given.
    for (const char* name : {"liberrors_never_loaded.so", "COMCTL32.DLL", "", "lib"}) {
        const WinDllVersion version{Value(name)};
        EXPECT_EQ(version.DLL(), name);
        EXPECT_EQ(version.cDllName, name);
        ExpectVersion(version, 0, 0, 0, 0);
    }
}

TEST(WinDllVersionTest, TheFileNameGivesTheVersionOfAModuleWithoutDllGetVersion) {
    const LoadedLibrary library(TESSEL_VERSION_PLAIN_LIBRARY);
    ASSERT_TRUE(library.Loaded()) << ::dlerror();
    // A name matches in any letter case, with its full path, or shortened to a point where a dot
    // follows in the file name. A file name tells no platform, so that number stays kPlatformNone.
    for (const char* name : {"liberrors_version_plain.so", "liberrors_version_plain.so.4",
                             "LIBERRORS_VERSION_PLAIN", TESSEL_VERSION_PLAIN_LIBRARY})
        ExpectVersion(WinDllVersion(Value(name)), 4, 5, 6, kPlatformNone);
    ExpectVersion(WinDllVersion(Value("liberrors_version")), 0, 0, 0, 0);  // not up to a dot
}

// A file name with only the soname's interface number is no version: the symbols' versions
// answer, the highest numbered one (a name without a number does not count).
TEST(WinDllVersionTest, TheSymbolVersionsAnswerWhenTheFileNameHasOnlyTheInterfaceNumber) {
    const LoadedLibrary library(TESSEL_VERSION_SYMBOLS_LIBRARY);
    ASSERT_TRUE(library.Loaded()) << ::dlerror();
    // Taken from the file name, the major number would be 3. The expected 2.10.3 can only come
    // from the symbol versions.
    for (const char* name : {"liberrors_version_symbols.so.3", "liberrors_version_symbols"})
        ExpectVersion(WinDllVersion(Value(name)), 2, 10, 3, kPlatformNone);
    // The program has neither: no answer rather than a made-up one.
    ExpectVersion(WinDllVersion(Value(ExecutableName(false))), 0, 0, 0, 0);
}

// The C library reports its own version, not the 6 of its file name libc.so.6.
TEST(WinDllVersionTest, TheCLibraryGivesItsOwnVersion) {
    // Called without a buffer, confstr returns the size it needs, including the final zero byte,
    // or 0 if it has no value. The second call then fills the string.
    std::string text(confstr(_CS_GNU_LIBC_VERSION, nullptr, 0), '\0');
    ASSERT_GT(text.size(), 0u);
    confstr(_CS_GNU_LIBC_VERSION, text.data(), text.size());
    unsigned major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "glibc %u.%u", &major, &minor), 2) << text;
    for (const char* name : {"libc.so.6", "libc"})
        ExpectVersion(WinDllVersion(Value(name)), major, minor, 0, kPlatformNone);
}

TEST(WinDllVersionTest, TheModulesOwnDllGetVersionAnswers) {
    const LoadedLibrary library(TESSEL_VERSION_ANSWER_LIBRARY);
    ASSERT_TRUE(library.Loaded()) << ::dlerror();
    // These references reach into the loaded library: the test sets what its DllGetVersion returns
    // and reads how often it has answered.
    auto& result = library.Variable<std::int32_t>("version_answer_result");
    auto& answers = library.Variable<std::uint32_t>("version_answer_count");
    result = 0;
    answers = 0;

    WinDllVersion version{Value("liberrors_version_answer.so")};
    // The size passed in is that of the Windows structure DLLVERSIONINFO: five fields of 4 bytes,
    // its own size, major, minor, build and platform, make 20.
    EXPECT_EQ(library.Variable<std::uint32_t>("version_answer_size_seen"), 20u);
    ExpectVersion(version, 7, 8, 1, kPlatformWindows);

    // The top bit is set, so the value is negative as a signed 32-bit number, which is how an
    // HRESULT reports failure.
    result = static_cast<std::int32_t>(0x80004005u);
    version.DLL(Value("liberrors_version_answer.so"));
    ExpectVersion(version, 7, 8, 1, kPlatformWindows);  // a failed query keeps the numbers

    // An object that already has numbers keeps them when the new module is not loaded; only the
    // name changes. The zeros seen in the other tests are just the starting values of a new
    // object.
    version.DLL(Value("liberrors_not_loaded.so"));
    EXPECT_EQ(version.DLL(), "liberrors_not_loaded.so");
    ExpectVersion(version, 7, 8, 1, kPlatformWindows);

    result = 0;
    version.DLL(Value(42));  // not a name: nothing happens
    EXPECT_EQ(version.DLL(), "liberrors_not_loaded.so");
    // The one answer is that of the constructor's query. Neither the failed query nor the later
    // assignments added to it.
    EXPECT_EQ(answers, 1u);
}

TEST(WinDllVersionTest, IsReachableByName) {
    const LoadedLibrary library(TESSEL_VERSION_PLAIN_LIBRARY);
    ASSERT_TRUE(library.Loaded()) << ::dlerror();
    const ObjectPtr version =
        CreateInstance(Symbol("WinDllVersion"), {Value("liberrors_version_plain.so")});
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(IVarGet(version, Symbol("MajorVersion")).AsInt(), 4);
    EXPECT_EQ(IVarGet(version, Symbol("Build")).AsInt(), 6);
    EXPECT_FALSE(IVarGet(version, Symbol("IsWinNT")).AsBool());  // Linux is no Windows family
    // Assigning by name has the effect of calling DLL() with a value: the name changes, and since
    // that module is not loaded, the minor number stays 5.
    IVarPut(version, Symbol("DLL"), Value("COMCTL32.DLL"));
    EXPECT_EQ(IVarGet(version, Symbol("cDllName")).AsString(), "COMCTL32.DLL");
    EXPECT_EQ(IVarGet(version, Symbol("MinorVersion")).AsInt(), 5);
}

}  // namespace
}  // namespace tessel
