// The update state file: which documents are read and how, the exact bytes a save writes, the
// timestamp forms, and the messages of every failing load and save step.
#include "state/update_state.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "scratch_directory.hpp"

namespace bm {
namespace {

using namespace std::chrono;
using testing::ScratchDirectory;
using testing::read_file;
using testing::write_file;

// Builds a Timestamp from a day plus a time since midnight; hours, minutes and milliseconds all
// convert to nanoseconds.
Timestamp at(sys_days day, nanoseconds since_midnight) { return Timestamp(day + since_midnight); }

constexpr sys_days kMarchFirst = 2025y / March / 1;
// The base that every timestamp in this file is built from.
const Timestamp kTenOClock = at(kMarchFirst, 10h);

// One line that shows a whole result: the state as the file would hold it, or the error chain.
std::string describe(const Result<UpdateState>& result) {
  // Turns a success and a failure into comparable text: the serialised state, or "error: " and the
  // chain joined with " | ". The prefix keeps an error from matching a state.
  if (!result) return "error: " + result.error().joined(" | ");
  return serialize_state(*result);
}

// An error result whose chain is this single message.
Result<UpdateState> refused(std::string message) { return std::unexpected(Error(std::move(message))); }

UpdateState pending_with(std::uint32_t attempts) {
  UpdateState state;
  state.status = UpdateStatus::Pending;
  state.startup_attempts = attempts;
  return state;
}

// Every optional field is set, with a millisecond and a nanosecond fraction, so both fraction
// widths are exercised.
UpdateState full_state() {
  UpdateState state;
  state.status = UpdateStatus::RolledBack;
  state.new_version = "0.2.0";
  state.old_version = "0.1.0";
  state.applied_at = kTenOClock + 500ms;
  state.startup_attempts = 3;
  state.first_startup_in_window = kTenOClock + 1min + 123456789ns;
  state.error = "Rollback performed due to crash loop or manual request";
  return state;
}

// The reader is lenient about whitespace, key order, unknown keys and null optionals. It is strict
// about types, duplicate keys, trailing data, status spelling and range.
TEST(StateFileTest, ReadsAndRefusesDocuments) {
  struct {
    const char* name;
    std::string document;
    Result<UpdateState> expected;
  } cases[] = {
      {"only status", R"({"status":"pending"})", pending_with(0)},
      {"surrounding whitespace", " \n\t{\"status\":\"pending\"}\r\n ", pending_with(0)},
      {"every field, any order, unknown keys ignored",
       R"({"error":"Rollback performed due to crash loop or manual request","extra":{"x":[1]},
           "first_startup_in_window":"2025-03-01T10:01:00.123456789Z","startup_attempts":3,
           "applied_at":"2025-03-01T10:00:00.5Z","old_version":"0.1.0","new_version":"0.2.0",
           "status":"rolled_back"})",
       full_state()},
      {"null optionals are absent",
       R"({"status":"pending","new_version":null,"old_version":null,"applied_at":null,
           "first_startup_in_window":null,"error":null})",
       pending_with(0)},
      {"offset converted to UTC, lower-case separators",
       R"({"status":"pending","applied_at":"2025-03-01t12:30:00.5+02:30",
           "first_startup_in_window":"2025-03-01T09:00:00.000500-01:00"})",
       [] {
         // 12:30 at +02:30 is 10:00 UTC plus .5 s. 09:00 at -01:00 is 10:00 UTC plus .000500 s,
         // that is 500 us.
         UpdateState state = pending_with(0);
         state.applied_at = kTenOClock + 500ms;
         state.first_startup_in_window = kTenOClock + 500us;
         return state;
       }()},
      {"largest count", R"({"status":"pending","startup_attempts":4294967295})", pending_with(4294967295u)},
      {"count zero", R"({"status":"pending","startup_attempts":0})", pending_with(0)},

      {"empty text", "",
       refused("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
               "while parsing value - unexpected end of input; expected '[', '{', or a literal")},
      {"whitespace only", "  \n ",
       refused("[json.exception.parse_error.101] parse error at line 2, column 2: syntax error "
               "while parsing value - unexpected end of input; expected '[', '{', or a literal")},
      {"empty object", "{}", refused("missing field `status`")},
      {"status with a capital", R"({"status":"Pending"})",
       refused("unknown status `Pending`, expected one of `idle`, `checking`, `downloading`, "
               "`applying`, `pending`, `success`, `failed`, `rolled_back`")},
      {"display name is not the stored name", R"({"status":"RolledBack"})",
       refused("unknown status `RolledBack`, expected one of `idle`, `checking`, `downloading`, "
               "`applying`, `pending`, `success`, `failed`, `rolled_back`")},
      {"status null", R"({"status":null})",
       refused("invalid type for field `status`: null, expected a string")},
      {"status a number", R"({"status":4})",
       refused("invalid type for field `status`: an unsigned integer, expected a string")},
      {"duplicate key", R"({"status":"pending","startup_attempts":1,"startup_attempts":2})",
       refused("duplicate field `startup_attempts`")},
      {"trailing data", R"({"status":"pending"} {})",
       refused("[json.exception.parse_error.101] parse error at line 1, column 22: syntax error "
               "while parsing value - unexpected '{'; expected end of input")},
      {"count past 32 bits", R"({"status":"pending","startup_attempts":4294967296})",
       refused("invalid value for field `startup_attempts`: 4294967296, expected an unsigned "
               "32-bit integer")},
      {"negative count", R"({"status":"pending","startup_attempts":-1})",
       refused("invalid type for field `startup_attempts`: a negative integer, expected an "
               "unsigned 64-bit integer")},
      {"fractional count", R"({"status":"pending","startup_attempts":1.5})",
       refused("invalid type for field `startup_attempts`: a floating-point number, expected an "
               "unsigned 64-bit integer")},
      {"null count", R"({"status":"pending","startup_attempts":null})",
       refused("invalid type for field `startup_attempts`: null, expected an unsigned 64-bit "
               "integer")},
      {"version a number", R"({"status":"pending","new_version":1})",
       refused("invalid type for field `new_version`: an unsigned integer, expected a string")},
      {"time without zone", R"({"status":"pending","applied_at":"2025-03-01T10:00:00"})",
       refused("invalid value for field `applied_at`: invalid RFC 3339 timestamp: "
               "\"2025-03-01T10:00:00\"")},
      {"time not text", R"({"status":"pending","first_startup_in_window":0})",
       refused("invalid type for field `first_startup_in_window`: an unsigned integer, expected "
               "a string")},
      {"array", R"([{"status":"pending"}])",
       refused("invalid type: array, expected struct UpdateState")},
      {"bare string", R"("pending")", refused("invalid type: string, expected struct UpdateState")},
  };
  // Both sides go through describe, so an expected error is compared by its message text.
  for (const auto& row : cases) {
    EXPECT_EQ(describe(parse_state(row.document)), describe(row.expected)) << row.name;
  }
}

// Stored and displayed names differ only for RolledBack; parsing accepts only the stored names.
TEST(StateFileTest, EveryStatusHasItsStoredAndDisplayedName) {
  struct {
    UpdateStatus status;
    const char* stored;
    const char* displayed;
  } cases[] = {
      {UpdateStatus::Idle, "idle", "Idle"},
      {UpdateStatus::Checking, "checking", "Checking"},
      {UpdateStatus::Downloading, "downloading", "Downloading"},
      {UpdateStatus::Applying, "applying", "Applying"},
      {UpdateStatus::Pending, "pending", "Pending"},
      {UpdateStatus::Success, "success", "Success"},
      {UpdateStatus::Failed, "failed", "Failed"},
      {UpdateStatus::RolledBack, "rolled_back", "RolledBack"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(status_json_name(row.status), row.stored);
    EXPECT_EQ(status_display_name(row.status), row.displayed);
    UpdateState state;
    state.status = row.status;
    // The doubled braces are fmt escapes; `{}` takes the stored name.
    auto parsed = parse_state(fmt::format(R"({{"status":"{}"}})", row.stored));
    ASSERT_TRUE(parsed) << row.stored;
    // A document holding only a status parses to a default state with that status, so every other
    // field takes its default.
    EXPECT_EQ(*parsed, state);
  }
}

// Two-space indent, fields in declared order, absent optionals left out, startup_attempts written
// even at zero, and no newline after the closing brace.
TEST(StateFileTest, SerialisesInDeclaredOrderWithoutAbsentFieldsOrFinalNewline) {
  EXPECT_EQ(serialize_state(UpdateState{}),
            "{\n"
            "  \"status\": \"idle\",\n"
            "  \"startup_attempts\": 0\n"
            "}");
  EXPECT_EQ(serialize_state(full_state()),
            "{\n"
            "  \"status\": \"rolled_back\",\n"
            "  \"new_version\": \"0.2.0\",\n"
            "  \"old_version\": \"0.1.0\",\n"
            "  \"applied_at\": \"2025-03-01T10:00:00.500Z\",\n"
            "  \"startup_attempts\": 3,\n"
            "  \"first_startup_in_window\": \"2025-03-01T10:01:00.123456789Z\",\n"
            "  \"error\": \"Rollback performed due to crash loop or manual request\"\n"
            "}");
}

// The fraction uses the fewest groups of three digits that hold it exactly: 500 us is written
// .000500, not .0005, and 100 ms + 1 us is written .100001. 14 h + 1 s past ten crosses midnight
// into the next day at 00:00:01.
TEST(StateFileTest, TimestampsCarryTheShortestExactFraction) {
  struct {
    nanoseconds past_ten;
    const char* written;
  } cases[] = {
      {0ns, "2025-03-01T10:00:00Z"},
      {113ms, "2025-03-01T10:00:00.113Z"},
      {500us, "2025-03-01T10:00:00.000500Z"},
      {1ns, "2025-03-01T10:00:00.000000001Z"},
      {999999999ns, "2025-03-01T10:00:00.999999999Z"},
      {100ms + 1us, "2025-03-01T10:00:00.100001Z"},
      {14h + 1s, "2025-03-02T00:00:01Z"},
  };
  for (const auto& row : cases) {
    UpdateState state = pending_with(1);
    state.applied_at = kTenOClock + row.past_ten;
    std::string text = serialize_state(state);
    // Only the applied_at line is searched; the read-back below shows that the written fraction
    // loses nothing.
    EXPECT_NE(text.find(fmt::format("\"applied_at\": \"{}\"", row.written)), std::string::npos)
        << text;
    auto read_back = parse_state(text);
    ASSERT_TRUE(read_back) << text;
    EXPECT_EQ(*read_back, state) << row.written;
  }
}

// A save creates the missing parent directories, writes exactly the serialised bytes and leaves no
// file at the old fixed temporary name.
TEST(StateFileTest, SaveWritesExactBytesAndLeavesNoTemporaryFile) {
  ScratchDirectory scratch;
  const auto path = scratch / "deep/new/update-state.json";
  ASSERT_TRUE(save_state(full_state(), path));
  EXPECT_EQ(read_file(path), serialize_state(full_state()));
  EXPECT_FALSE(std::filesystem::exists(scratch / "deep/new/update-state.json.tmp"));
  auto loaded = load_state(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, full_state());
}

// A save writes only known fields, so the unknown key and the null member vanish after a load
// followed by a save.
TEST(StateFileTest, UnknownKeysAndNullsAreDroppedByTheNextSave) {
  ScratchDirectory scratch;
  const auto path = scratch / "update-state.json";
  write_file(path, R"({"status":"pending","new_version":null,"future":true,"startup_attempts":2})");
  auto loaded = load_state(path);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_state(*loaded, path));
  EXPECT_EQ(read_file(path), "{\n  \"status\": \"pending\",\n  \"startup_attempts\": 2\n}");
}

// Only an absent or unreachable file gives the default state. A parse failure or a read failure is
// an error wrapped with its step's context.
TEST(StateFileTest, LoadGivesTheDefaultOnlyWhenThereIsNoFile) {
  ScratchDirectory scratch;
  write_file(scratch / "plain-file", "x");
  write_file(scratch / "broken/update-state.json", "{\"status\":");
  std::filesystem::create_directories(scratch / "directory/update-state.json");
  struct {
    const char* path;
    Result<UpdateState> expected;
  } cases[] = {
      {"missing/update-state.json", UpdateState{}},
      // Its metadata cannot be read (a file stands where a directory should): as if missing.
      {"plain-file/update-state.json", UpdateState{}},
      {"broken/update-state.json",
       std::unexpected(Error("[json.exception.parse_error.101] parse error at line 1, column 11: "
                             "syntax error while parsing value - unexpected end of input; expected "
                             "'[', '{', or a literal")
                           .wrap("Failed to parse update state JSON"))},
      {"directory/update-state.json",
       std::unexpected(Error("Is a directory").wrap("Failed to read update state file"))},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(describe(load_state(scratch / row.path)), describe(row.expected)) << row.path;
  }
  // Loading a missing path creates no directories.
  EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));
}

// Each temporary file is created under a fresh name, so whatever stands at a predictable name
// (here the old fixed one, as a directory or as a link out of the folder) is neither opened nor
// changed, and a failed save leaves no temporary file behind.
TEST(StateFileTest, EachFailingSaveStepHasItsMessageAndLeavesNoTemporary) {
  ScratchDirectory scratch;
  write_file(scratch / "file", "x");
  write_file(scratch / "outside", "untouched");
  // A directory at the old fixed temporary name; the save must work around it.
  std::filesystem::create_directories(scratch / "dir-at-old-name/update-state.json.tmp");
  std::filesystem::create_directories(scratch / "link-at-old-name");
  // A link at the old fixed name that points out of the folder; a save that opened it would
  // overwrite "outside".
  std::filesystem::create_symlink(scratch / "outside", scratch / "link-at-old-name/update-state.json.tmp");
  // A non-empty directory at the target name makes the final rename fail.
  std::filesystem::create_directories(scratch / "rename-blocked/update-state.json/inside");
  struct {
    const char* path;
    const char* expected;  // empty: the save succeeds
  } cases[] = {
      {"file/update-state.json", "Failed to create state file directory | Not a directory"},
      {"dir-at-old-name/update-state.json", ""},
      {"link-at-old-name/update-state.json", ""},
      {"rename-blocked/update-state.json", "Failed to rename state file | Is a directory"},
  };
  for (const auto& row : cases) {
    const auto path = scratch / row.path;
    auto saved = save_state(pending_with(1), path);
    // A success maps to "", so a single column checks both outcomes.
    EXPECT_EQ(saved ? "" : saved.error().joined(" | "), row.expected) << row.path;
    // The error_code overload keeps a parent that is not a directory (the first row) from
    // throwing; the loop then sees no entries.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ignored)) {
      EXPECT_EQ(entry.path().filename().string().find(".update-state.json.tmp-"), std::string::npos)
          << row.path;
    }
  }
  // The link's target is unchanged, the link itself remains, and the state was written beside it.
  EXPECT_EQ(read_file(scratch / "outside"), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(scratch / "link-at-old-name/update-state.json.tmp"));
  EXPECT_EQ(read_file(scratch / "link-at-old-name/update-state.json"), serialize_state(pending_with(1)));
}


// A save killed between its temporary and its rename leaves the temporary behind; the next save
// removes it, but never one whose writer still runs, nor anything that is not a temporary's file.
TEST(SaveStateTest, RemovesTheTemporariesOfWritersThatAreGone) {
  ScratchDirectory scratch;
  // The child exits at once, and after the parent reaps it, its process id names no running
  // process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its process id names no process now
  const std::string gone = std::to_string(child);
  // The parent of the test process and the test process itself both run, so temporaries named
  // after them must stay.
  const std::string alive = std::to_string(::getppid());
  struct {
    std::string name;
    bool kept;
  } cases[] = {
      {".update-state.json.tmp-" + gone + "-00112233aabbccdd", false},
      {".update-state.json.tmp-" + alive + "-00112233aabbccdd", true},
      {".update-state.json.tmp-" + std::to_string(::getpid()) + "-00112233aabbccdd", true},
      {".update-state.json.tmp-00112233aabbccdd", true},  // no writer in the name
      {".manifest.json.tmp-" + gone + "-00112233aabbccdd", true},  // another file's
      {"update-state.json.tmp-" + gone + "-00112233aabbccdd", true},
  };
  // Names follow the form ".update-state.json.tmp-<pid>-<suffix>". Only the row that has this
  // file's prefix, a leading dot and a pid whose process is gone is expected to disappear.
  for (const auto& row : cases) write_file(scratch / row.name, "leftover");
  std::filesystem::create_directory(scratch / (".update-state.json.tmp-" + gone + "-directory"));
  ASSERT_TRUE(save_state(pending_with(1), scratch / "update-state.json"));
  for (const auto& row : cases) EXPECT_EQ(std::filesystem::exists(scratch / row.name), row.kept) << row.name;
  // A directory under a gone writer's temporary name also survives the save.
  EXPECT_TRUE(std::filesystem::is_directory(scratch / (".update-state.json.tmp-" + gone + "-directory")));
}

}  // namespace
}  // namespace bm
