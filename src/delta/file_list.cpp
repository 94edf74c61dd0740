// Reading and writing a version's file list (bm-files.json) and a delta's description
// (bm-delta.json). Reading is strict because the updater writes and removes the paths a list names:
// a path that could leave the installation, a path listed twice or beneath a file or link, a
// missing field or a malformed digest refuses the whole list. Unknown members are skipped, so a
// later publisher may add some.
#include "delta/file_list.hpp"

#include <algorithm>
#include <set>

#include "extract.hpp"
#include "json_strict.hpp"
#include "manifest.hpp"

namespace bm::delta {
namespace {

using json::Json;
using json::OrderedJson;

// Pairs a list's spelling with an enum's integer value, so one table serves both reading
// (read_named) and writing (name_of).
struct NamedText {
  std::string_view name;
  int value;
};

constexpr NamedText kTypeNames[] = {{"file", int(EntryType::File)},
                                    {"directory", int(EntryType::Directory)},
                                    {"link", int(EntryType::Link)}};
constexpr NamedText kSourceNames[] = {{"unchanged", int(Source::Unchanged)},
                                      {"patch", int(Source::Patch)},
                                      {"whole", int(Source::Whole)}};

// An enum value missing from the table is written as "?", which read_named would refuse on the way
// back in.
template <class Enum, std::size_t N>
std::string_view name_of(const NamedText (&table)[N], Enum value) {
  for (const NamedText& row : table) {
    if (row.value == int(value)) return row.name;
  }
  return "?";
}

// The match is exact and case-sensitive: "File" fails with "invalid value for field `type`". A
// missing or non-string field fails in required_string first.
template <class Enum, std::size_t N>
Result<Enum> read_named(const NamedText (&table)[N], const Json& object, std::string_view key) {
  auto text = json::required_string(object, key);
  if (!text) return std::unexpected(std::move(text.error()));
  for (const NamedText& row : table) {
    if (row.name == *text) return Enum(row.value);
  }
  return fail("invalid value for field `{}`: \"{}\"", key, *text);
}

// Exactly 64 characters from 0-9 and a-f; uppercase hex is refused, so one digest has only one
// spelling.
bool is_lowercase_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The updater joins these paths to the installation directory: only plain components, and never
// `..` inside a name either (extraction's rule), nor a NUL that would cut the name short.
bool is_safe_list_path(std::string_view path) {
  // All three conditions must hold; a NUL is checked separately because it would end the name
  // early once it reaches the file system.
  return is_plain_relative_path(path) && !is_unsafe_path(path) &&
         path.find('\0') == std::string_view::npos;
}

// A path as JSON text, so that an error shows control characters escaped.
std::string json_quoted(std::string_view path) {
  // Compact output (-1 indent) without ASCII escaping. Invalid UTF-8 is replaced instead of
  // throwing, so building an error message cannot itself fail.
  return Json(std::string(path)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A failure from required_string is passed on unchanged; only a present string is then checked for
// safety.
Result<std::string> read_path(const Json& object, std::string_view key) {
  auto path = json::required_string(object, key);
  if (!path) return path;
  if (!is_safe_list_path(*path)) return fail("unsafe path {}", json_quoted(*path));
  return path;
}

Result<std::string> read_digest(const Json& object, std::string_view key) {
  auto digest = json::required_string(object, key);
  if (!digest) return digest;
  if (!is_lowercase_digest(*digest)) {
    return fail("field `{}` is not 64 lowercase hexadecimal digits: \"{}\"", key, *digest);
  }
  return digest;
}

// At most 07777 (4095): the permission bits plus setuid, setgid and sticky. A full st_mode such as
// 0100644 carries file-type bits and is refused, while 0644 (420) is accepted.
Result<std::uint32_t> read_mode(const Json& object) {
  auto mode = json::required_u64(object, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode > 07777) return fail("field `mode` is not a permission mode: {}", *mode);
  return std::uint32_t(*mode);
}

// Where a delta takes the file from; a plain list's files are all Whole without a member.
bool read_file_source(const Json& object, FileEntry& entry, json::FieldReader& in) {
  // Without `source` the entry keeps its default source.
  if (!object.contains("source")) return true;
  if (!in.take(read_named<Source>(kSourceNames, object, "source"), entry.source)) return false;
  // An unchanged file is taken from the installation itself, so a `data` member is contradictory
  // and is refused rather than ignored.
  if (entry.source == Source::Unchanged) {
    if (!object.contains("data")) return true;
    in.error = Error("an unchanged file has no field `data`");
    return false;
  }
  // Patch and whole files both name a member in `data`, checked like any listed path. A patch also
  // needs the digest and size of the file it applies to.
  if (!in.take(read_path(object, "data"), entry.data)) return false;
  if (entry.source == Source::Whole) return true;
  return in.take(read_digest(object, "base_sha256"), entry.base_sha256) &&
         in.take(json::required_u64(object, "base_size"), entry.base_size);
}

// Each type reads only its own fields: a file reads mode, size, digest and source; a directory
// reads just a mode; a link reads a target. The target is not path-checked, only required to be
// non-empty and free of NUL.
bool read_type_fields(const Json& object, FileEntry& entry, json::FieldReader& in) {
  switch (entry.type) {
    case EntryType::File:
      return in.take(read_mode(object), entry.mode) &&
             in.take(json::required_u64(object, "size"), entry.size) &&
             in.take(read_digest(object, "sha256"), entry.sha256) &&
             read_file_source(object, entry, in);
    case EntryType::Directory: return in.take(read_mode(object), entry.mode);
    case EntryType::Link:
      if (!in.take(json::required_string(object, "target"), entry.link_target)) return false;
      if (!entry.link_target.empty() && entry.link_target.find('\0') == std::string::npos) return true;
      in.error = Error("field `target` is empty or holds a NUL character");
      return false;
  }
  return false;
}

// The && chain stops at the first failure, whose error FieldReader keeps. When expect_object
// fails, in.error stays empty and the fallback text is used. The message names the index and, once
// read, the path; for example, entry 3 "bin/x" with a bad sha256 gives "Invalid entry 3 ("bin/x")"
// wrapping the field error.
Result<FileEntry> read_entry(const Json& object, std::size_t index) {
  FileEntry entry;
  json::FieldReader in;
  bool read = json::expect_object(object, "an entry object").has_value() &&
              in.take(read_path(object, "path"), entry.path) &&
              in.take(read_named<EntryType>(kTypeNames, object, "type"), entry.type) &&
              read_type_fields(object, entry, in);
  if (read) return entry;
  Error error = in.error ? std::move(*in.error) : Error("invalid type, expected an entry object");
  std::string where = entry.path.empty() ? fmt::format("entry {}", index)
                                         : fmt::format("entry {} (\"{}\")", index, entry.path);
  return fail_with(fmt::format("Invalid {}", where), std::move(error));
}

// Returns the member whatever its type; the callers check the type themselves.
const Json* find_array(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// `entries` is required and may be empty. Reading stops at the first bad entry, whose index is in
// the error.
Result<std::vector<FileEntry>> read_entries(const Json& object) {
  const Json* array = find_array(object, "entries");
  if (array == nullptr) return fail("missing field `entries`");
  if (!array->is_array()) return fail("invalid type for field `entries`: expected an array");
  std::vector<FileEntry> entries;
  for (std::size_t index = 0; index < array->size(); ++index) {
    auto entry = read_entry((*array)[index], index);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// `removed` is optional: absent or null both mean nothing is removed. Any element that is not a
// string, or is an unsafe path, refuses the whole list.
Result<std::vector<std::string>> read_removed(const Json& object) {
  const Json* array = find_array(object, "removed");
  if (array == nullptr || array->is_null()) return std::vector<std::string>{};
  if (!array->is_array()) return fail("invalid type for field `removed`: expected an array");
  std::vector<std::string> removed;
  for (const Json& element : *array) {
    if (!element.is_string() || !is_safe_list_path(element.get<std::string>())) {
      return fail("field `removed` holds an unsafe path or a value that is not a path: {}",
                  element.dump());
    }
    removed.push_back(element.get<std::string>());
  }
  return removed;
}

// A path listed twice, a path beneath a listed file or link (writing it would go through the link),
// a path both kept and removed, or a member name used twice is refused.
Result<void> check_paths(const FileList& list) {
  // seen holds every listed path, leaves holds those that are not directories, and members holds
  // the names used in `data`.
  std::set<std::string, std::less<>> seen, leaves, members;
  for (const FileEntry& entry : list.entries) {
    if (!seen.insert(entry.path).second) return fail("duplicate path \"{}\"", entry.path);
    if (entry.type != EntryType::Directory) leaves.insert(entry.path);
    if (!entry.data.empty() && !members.insert(entry.data).second) {
      return fail("duplicate member \"{}\"", entry.data);
    }
  }
  // Every prefix that ends before a slash is looked up among the leaves. For example, with "bin"
  // listed as a link and "bin/tool" listed too, the prefix "bin" matches and the list is refused.
  for (const FileEntry& entry : list.entries) {
    for (auto slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      if (leaves.contains(std::string_view(entry.path).substr(0, slash))) {
        return fail("path \"{}\" lies beneath a file or link", entry.path);
      }
    }
  }
  // Removed paths may not repeat and may not also be listed entries.
  std::set<std::string, std::less<>> removed;
  for (const std::string& path : list.removed) {
    if (seen.contains(path)) return fail("path \"{}\" is both listed and removed", path);
    if (!removed.insert(path).second) return fail("duplicate removed path \"{}\"", path);
  }
  return {};
}

// Any patch needs a segment size above zero. The per-file member rule applies only to a delta,
// which is marked by from_version.
Result<void> check_parameters(const FileList& list) {
  bool has_patch = std::any_of(list.entries.begin(), list.entries.end(),
                               [](const FileEntry& e) { return e.source == Source::Patch; });
  if (has_patch && list.segment_bytes == 0) return fail("patches need a positive `segment_bytes`");
  if (!list.from_version) return {};
  // A delta must say where each file comes from; a file without a member would be left unbuilt.
  for (const FileEntry& entry : list.entries) {
    if (entry.type == EntryType::File && entry.source != Source::Unchanged && entry.data.empty()) {
      return fail("file \"{}\" of a delta has no field `source`", entry.path);
    }
  }
  return {};
}

// The format is read and compared before anything else, so a list in another format reports
// "unsupported format" rather than errors about fields it may lack.
Result<FileList> read_list(const Json& object) {
  FileList list;
  json::FieldReader in;
  std::uint64_t format = 0;
  if (!in.take(json::required_u64(object, "format"), format)) return std::unexpected(*in.error);
  if (format != std::uint64_t(kFileListFormat)) return fail("unsupported format {}", format);
  std::optional<std::uint64_t> segment, margin;
  bool read = in.take(json::required_string(object, "version"), list.version) &&
              in.take(json::optional_string(object, "from_version"), list.from_version) &&
              in.take(json::optional_u64(object, "segment_bytes"), segment) &&
              in.take(json::optional_u64(object, "margin_bytes"), margin) &&
              in.take(read_entries(object), list.entries) &&
              in.take(read_removed(object), list.removed);
  if (!read) return std::unexpected(std::move(*in.error));
  // An absent segment or margin size is stored as 0, which is also what serialize_file_list leaves
  // out.
  list.segment_bytes = segment.value_or(0);
  list.margin_bytes = margin.value_or(0);
  return list;
}

// Members are written in a fixed order. In a plain list, a whole file without a member omits
// `source`, which read_file_source treats as the default again, so writing and then reading gives
// back the same entry.
OrderedJson entry_json(const FileEntry& entry, bool with_source) {
  OrderedJson object = {{"path", entry.path}, {"type", name_of(kTypeNames, entry.type)}};
  if (entry.type != EntryType::Link) object["mode"] = entry.mode;
  if (entry.type == EntryType::Link) object["target"] = entry.link_target;
  if (entry.type != EntryType::File) return object;
  object["size"] = entry.size;
  object["sha256"] = entry.sha256;
  if (!with_source && entry.source == Source::Whole && entry.data.empty()) return object;
  object["source"] = name_of(kSourceNames, entry.source);
  if (entry.source == Source::Unchanged) return object;
  object["data"] = entry.data;
  if (entry.source == Source::Whole) return object;
  object["base_sha256"] = entry.base_sha256;
  object["base_size"] = entry.base_size;
  return object;
}

}  // namespace

// The steps run in order: strict JSON parse, object check, field reading, then the checks over the
// whole list. The later checks rely on every entry already being read.
Result<FileList> parse_file_list(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (auto is_object = json::expect_object(*document, "a file list object"); !is_object) {
    return std::unexpected(is_object.error());
  }
  auto list = read_list(*document);
  if (!list) return list;
  if (auto checked = check_paths(*list); !checked) return std::unexpected(checked.error());
  if (auto checked = check_parameters(*list); !checked) return std::unexpected(checked.error());
  return list;
}

// A delta always writes `removed`, even when empty; a plain list writes it only when it has paths.
// Zero sizes are left out, and reading turns them back into 0.
std::string serialize_file_list(const FileList& list) {
  bool delta = list.from_version.has_value();
  OrderedJson object = {{"format", list.format}, {"version", list.version}};
  if (delta) object["from_version"] = *list.from_version;
  if (list.segment_bytes != 0) object["segment_bytes"] = list.segment_bytes;
  if (list.margin_bytes != 0) object["margin_bytes"] = list.margin_bytes;
  OrderedJson entries = OrderedJson::array();
  for (const FileEntry& entry : list.entries) entries.push_back(entry_json(entry, delta));
  object["entries"] = std::move(entries);
  if (delta || !list.removed.empty()) object["removed"] = list.removed;
  return json::pretty(object) + "\n";
}

}  // namespace bm::delta
