// The version's file list and the delta description: the exact text written, the round trip of
// every field, and one table of lists the reader refuses, each with its full error chain.
#include "delta/file_list.hpp"

#include <gtest/gtest.h>

namespace bm::delta {
namespace {

// Two distinct digests of the only accepted shape, 64 lowercase hexadecimal digits.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// file() leaves type at its default, which the written text shows as "file"; each builder leaves
// the fields its type does not use at their defaults, so a parsed entry compares equal only if the
// reader leaves them at their defaults too.
FileEntry file(std::string path, std::uint32_t mode, std::uint64_t size, std::string sha256) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.mode = mode;
  entry.size = size;
  entry.sha256 = std::move(sha256);
  return entry;
}

FileEntry directory(std::string path, std::uint32_t mode) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::Directory;
  entry.mode = mode;
  return entry;
}

FileEntry link(std::string path, std::string target) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.type = EntryType::Link;
  entry.link_target = std::move(target);
  return entry;
}

// The defaults allow for each source's needs: Unchanged needs only the source, Whole a data
// member, and Patch also a base digest and size.
FileEntry with_source(FileEntry entry, Source source, std::string data = "",
                      std::string base_sha256 = "", std::uint64_t base_size = 0) {
  entry.source = source;
  entry.data = std::move(data);
  entry.base_sha256 = std::move(base_sha256);
  entry.base_size = base_size;
  return entry;
}

FileList plain_list() {
  FileList list;
  list.version = "1.1.0";
  // The modes are octal here and decimal in the JSON: 0755 is 493, 0750 is 488, 0644 is 420. The
  // accented path is written as raw UTF-8, not escaped.
  list.entries = {file("Brindlemar", 0755, 10, kDigestA), directory("data", 0750),
                  file("data/\xc3\xa9t\xc3\xa9.txt", 0644, 0, kDigestB),
                  link("lib.so", "lib.so.1")};
  return list;
}

// Setting from_version turns the list into a delta: every file entry then needs a source, and a
// patch needs a positive segment_bytes (see the refusal table).
FileList delta_list() {
  FileList list = plain_list();
  list.from_version = "1.0.0";
  // 8 << 20 is 8 MiB and 4 << 20 is 4 MiB.
  list.segment_bytes = 8 << 20;
  list.margin_bytes = 4 << 20;
  list.entries[0] = with_source(list.entries[0], Source::Patch, "data/000000", kDigestB, 7);
  list.entries[2] = with_source(list.entries[2], Source::Unchanged);
  list.entries.push_back(with_source(file("manifest.json", 0644, 3, kDigestA), Source::Whole,
                                     "data/000004"));
  list.removed = {"old", "old/file.txt"};
  return list;
}

TEST(FileListTest, WritesThePlainListExactly) {
  // The expected text fixes the field order, the two-space indentation, the decimal modes, the
  // absence of unset members such as source or removed, and the final newline.
  EXPECT_EQ(serialize_file_list(plain_list()), R"({
  "format": 1,
  "version": "1.1.0",
  "entries": [
    {
      "path": "Brindlemar",
      "type": "file",
      "mode": 493,
      "size": 10,
      "sha256": ")" + kDigestA + R"("
    },
    {
      "path": "data",
      "type": "directory",
      "mode": 488
    },
    {
      "path": "data/été.txt",
      "type": "file",
      "mode": 420,
      "size": 0,
      "sha256": ")" + kDigestB + R"("
    },
    {
      "path": "lib.so",
      "type": "link",
      "target": "lib.so.1"
    }
  ]
}
)");
}

TEST(FileListTest, ReadsBackWhatItWrote) {
  // Three checks per list: parsing succeeds, the result equals the original, and writing it again
  // gives the same bytes, so no field is lost or reformatted in either direction.
  for (const FileList& list : {plain_list(), delta_list()}) {
    std::string text = serialize_file_list(list);
    auto read = parse_file_list(text);
    ASSERT_TRUE(read) << read.error().joined() << "\n" << text;
    EXPECT_EQ(*read, list) << text;
    EXPECT_EQ(serialize_file_list(*read), text);
  }
  std::string delta = serialize_file_list(delta_list());
  // In a patch entry the delta fields follow the file fields in this order, and base_size is a
  // bare number.
  EXPECT_NE(delta.find(R"("source": "patch",
      "data": "data/000000",
      "base_sha256": ")" + kDigestB + R"(",
      "base_size": 7)"), std::string::npos) << delta;
  EXPECT_NE(delta.find(R"("removed": [
    "old",
    "old/file.txt"
  ])"), std::string::npos) << delta;
}

// Unknown members are skipped, at the top level and inside an entry, even when they hold objects.
TEST(FileListTest, SkipsUnknownMembers) {
  auto read = parse_file_list(R"({"format": 1, "version": "2", "later": {"x": 1}, "entries": [
      {"path": "a", "type": "directory", "mode": 493, "owner": "root"}]})");
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(read->entries, std::vector<FileEntry>{directory("a", 0755)});
}

// A list with one entry (`entry`, a JSON object) and any extra top-level members.
std::string list_with(std::string_view entry, std::string_view extra = "") {
  // Doubled braces are literal braces for fmt; `extra` lands right after the version member, so it
  // must start with a comma.
  return fmt::format(R"({{"format": 1, "version": "2"{}, "entries": [{}]}})", extra, entry);
}

// A valid file entry of size 1; `extra` is appended after the digest and likewise starts with a
// comma.
std::string file_entry(std::string_view path, std::string_view extra = "") {
  return fmt::format(R"({{"path": "{}", "type": "file", "mode": 420, "size": 1, "sha256": "{}"{}}})",
                     path, kDigestA, extra);
}

// Each row must be refused with exactly this chain. Messages starting "Invalid entry N" come from
// checks on one entry (index from 0, path in parentheses once it is read); the rest (duplicates,
// paths beneath a file or link, segment size, removed paths) come from checks on the whole list.
TEST(FileListTest, RefusesUnsafeOrIncompleteLists) {
  // A copy of the digest for the rows that pass it to fmt::format.
  std::string digest = kDigestA;
  struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"unknown format", R"({"format": 2, "version": "2", "entries": []})", "unsupported format 2"},
      {"missing format", R"({"version": "2", "entries": []})", "missing field `format`"},
      {"missing entries", R"({"format": 1, "version": "2"})", "missing field `entries`"},
      {"not an object", "[]", "invalid type: array, expected a file list object"},
      {"parent component", list_with(file_entry("data/../../etc/passwd")),
       R"(Invalid entry 0: unsafe path "data/../../etc/passwd")"},
      {"dots inside a name", list_with(file_entry("a..b")), R"(Invalid entry 0: unsafe path "a..b")"},
      {"absolute path", list_with(file_entry("/etc/passwd")), R"(Invalid entry 0: unsafe path "/etc/passwd")"},
      {"empty component", list_with(file_entry("a//b")), R"(Invalid entry 0: unsafe path "a//b")"},
      {"dot component", list_with(file_entry("./a")), R"(Invalid entry 0: unsafe path "./a")"},
      {"trailing slash", list_with(file_entry("a/")), R"(Invalid entry 0: unsafe path "a/")"},
      {"empty path", list_with(file_entry("")), R"(Invalid entry 0: unsafe path "")"},
      {"NUL in a path", list_with(file_entry("a\\u0000b")), R"(Invalid entry 0: unsafe path "a\u0000b")"},
      {"duplicate path", list_with(file_entry("a") + "," + file_entry("a")), R"(duplicate path "a")"},
      {"path beneath a link",
       list_with(R"({"path": "lib", "type": "link", "target": "/etc"}, )" + file_entry("lib/x")),
       R"(path "lib/x" lies beneath a file or link)"},
      {"path beneath a file", list_with(file_entry("a") + "," + file_entry("a/b/c")),
       R"(path "a/b/c" lies beneath a file or link)"},
      {"short digest", list_with(R"({"path": "a", "type": "file", "mode": 420, "size": 1, "sha256": "abc"})"),
       R"(Invalid entry 0 ("a"): field `sha256` is not 64 lowercase hexadecimal digits: "abc")"},
      {"uppercase digest", list_with(fmt::format(R"({{"path": "a", "type": "file", "mode": 420, "size": 1, "sha256": "{}"}})", std::string(64, 'A'))),
       fmt::format(R"(Invalid entry 0 ("a"): field `sha256` is not 64 lowercase hexadecimal digits: "{}")", std::string(64, 'A'))},
      {"missing size", list_with(fmt::format(R"({{"path": "a", "type": "file", "mode": 420, "sha256": "{}"}})", digest)),
       R"(Invalid entry 0 ("a"): missing field `size`)"},
      {"mode beyond permission bits", list_with(R"({"path": "a", "type": "directory", "mode": 16877})"),
       R"(Invalid entry 0 ("a"): field `mode` is not a permission mode: 16877)"},
      {"unknown type", list_with(R"({"path": "a", "type": "fifo"})"),
       R"(Invalid entry 0 ("a"): invalid value for field `type`: "fifo")"},
      {"link without target", list_with(R"({"path": "a", "type": "link"})"),
       R"(Invalid entry 0 ("a"): missing field `target`)"},
      {"link with empty target", list_with(R"({"path": "a", "type": "link", "target": ""})"),
       R"(Invalid entry 0 ("a"): field `target` is empty or holds a NUL character)"},
      {"entry not an object", list_with("7"), "Invalid entry 0: invalid type, expected an entry object"},
      {"unknown source", list_with(file_entry("a", R"(, "source": "copy")")),
       R"(Invalid entry 0 ("a"): invalid value for field `source`: "copy")"},
      {"patch without base", list_with(file_entry("a", R"(, "source": "patch", "data": "data/000000")"), R"(, "segment_bytes": 1)"),
       R"(Invalid entry 0 ("a"): missing field `base_sha256`)"},
      {"unsafe member name", list_with(file_entry("a", R"(, "source": "whole", "data": "../x")")),
       R"(Invalid entry 0 ("a"): unsafe path "../x")"},
      {"unchanged with a member", list_with(file_entry("a", R"(, "source": "unchanged", "data": "data/000000")")),
       R"(Invalid entry 0 ("a"): an unchanged file has no field `data`)"},
      {"member used twice",
       list_with(file_entry("a", R"(, "source": "whole", "data": "d")") + "," + file_entry("b", R"(, "source": "whole", "data": "d")")),
       R"(duplicate member "d")"},
      {"patch without segment size",
       list_with(file_entry("a", fmt::format(R"(, "source": "patch", "data": "d", "base_sha256": "{}", "base_size": 1)", digest))),
       "patches need a positive `segment_bytes`"},
      {"delta file without source", list_with(file_entry("a"), R"(, "from_version": "1")"),
       R"(file "a" of a delta has no field `source`)"},
      {"removed path also listed", list_with(file_entry("a"), R"(, "removed": ["a"])"),
       R"(path "a" is both listed and removed)"},
      {"unsafe removed path", list_with(file_entry("a"), R"(, "removed": ["../a"])"),
       R"(field `removed` holds an unsafe path or a value that is not a path: "../a")"},
      {"duplicate removed path", list_with(file_entry("a"), R"(, "removed": ["b", "b"])"),
       R"(duplicate removed path "b")"},
      {"duplicate key", R"({"format": 1, "format": 1, "version": "2", "entries": []})",
       "duplicate field `format`"},
  };
  // ASSERT stops at the first row that parses, because the next line reads its error.
  for (const auto& row : cases) {
    auto read = parse_file_list(row.text);
    ASSERT_FALSE(read) << row.name;
    // joined() gives the whole chain on one line, so the expected text includes any outer context.
    EXPECT_EQ(read.error().joined(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace bm::delta
