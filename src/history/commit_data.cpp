/*
 * Rebuilds part of a registry as it stood at one commit, from the index's paths and the blobs git
 * holds. The schema is read and parsed first, since the types that follow are looked up in what
 * parseSchema leaves in the registry. For each type, filesAt picks names and blobs from the index,
 * then readInto fetches them in one batch and matches the answers by position. The change tests at
 * the end compare blob names, not file contents.
 */
#include "history/commit_data.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "registry/loader.hpp"
#include "registry/schema.hpp"

namespace morvane {

namespace {

// Parallel lists: blobs[i] is the blob name of names[i]. The names are views of the index's paths,
// so the index must outlive them.
struct Files {
  std::vector<std::string_view> names;
  std::vector<std::string> blobs;
};

// The objects of `type` that commit `c` holds and `wanted` selects, with their blobs.
void filesAt(const HistoryIndex& x, uint32_t c, std::string_view type,
             const ObjectSelection& wanted, Files& out) {
  const std::string_view dir = TypeDirectory(type);
  std::string hex;
  for (uint32_t p = 0; p < x.Paths(); ++p) {
    std::string_view path = x.Path(p);
    // The length test keeps path[dir.size()] in range, and the slash test keeps out longer
    // directory names: for "route", "route6/x" has '6' at position 5.
    if (path.size() <= dir.size() || path[dir.size()] != '/' || !path.starts_with(dir)) continue;
    std::string_view name = path.substr(dir.size() + 1);
    if (wanted && !wanted(type, name)) continue;
    if (!x.BlobAt(p, c, hex)) continue;
    out.names.push_back(name);
    out.blobs.push_back(hex);
  }
}

// Reads the files into `type` (the registry's), validated against `schema` when there is one.
bool readInto(BlobReader& blobs, const Files& files, RegType& type, const RegTypeSchema* schema) {
  std::vector<std::string> bytes;
  std::vector<BlobReader::Result> got = blobs.Read(files.blobs, bytes);
  for (size_t i = 0; i < got.size(); ++i) {
    // Missing fails like Failed, because the index named this blob. Objects already added stay in
    // `type`, which the caller drops with its registry.
    if (got[i] != BlobReader::Result::Found) return false;
    addObjectBytes(type, schema, files.names[i], bytes[i]);
  }
  return true;
}

// The key index of every attribute of the type's objects, as decoration fills it.
void indexKeys(RegTypeSchema& schema, const RegType& type) {
  for (const auto& [name, object] : type.Objects)
    for (const RegAttribute& a : object->Data) addKeyIndex(schema, a);
}

bool readFilters(const HistoryIndex& x, uint32_t c, BlobReader& blobs, CommitData& out) {
  const std::string commit = x.Hex(c);
  const std::string names[] = {commit + ":data/filter.txt", commit + ":data/filter6.txt"};
  std::vector<std::string> bytes;
  std::vector<BlobReader::Result> got = blobs.Read(names, bytes);
  // Missing leaves the optional as it is, so an absent list stays distinct from an empty one.
  std::optional<std::string>* lists[] = {&out.filter4, &out.filter6};
  for (size_t i = 0; i < 2; ++i) {
    if (got[i] == BlobReader::Result::Failed) return false;
    if (got[i] == BlobReader::Result::Found) *lists[i] = std::move(bytes[i]);
  }
  return true;
}

}  // namespace

bool ReadCommitData(const HistoryIndex& x, uint32_t c, BlobReader& blobs,
                    std::span<const std::string_view> types, const ObjectSelection& wanted,
                    bool filters, CommitData& out) {
  log::MuteCapped mute;
  auto reg = std::make_shared<Registry>();
  reg->Commit = x.Hex(c);
  reg->CommitTime = x.Commit(c).time;
  auto schemaType = std::make_unique<RegType>();
  schemaType->Ref = "schema";
  RegType& schemas = *schemaType;
  reg->Types.emplace(schemaType->Ref, std::move(schemaType));
  Files files;
  filesAt(x, c, "schema", {}, files);
  if (!readInto(blobs, files, schemas, nullptr)) return false;
  parseSchema(*reg);
  for (std::string_view type : types) {
    auto it = reg->Types.find(type);
    // A type the schema does not name is not read by a load either.
    if (it == reg->Types.end() || type == "schema") continue;
    auto found = reg->Schema.find(type);
    RegTypeSchema* schema = found == reg->Schema.end() ? nullptr : found->second.get();
    files = {};
    filesAt(x, c, type, wanted, files);
    if (!readInto(blobs, files, *it->second, schema)) return false;
    if (schema) indexKeys(*schema, *it->second);
  }
  if (filters && !readFilters(x, c, blobs, out)) return false;
  // Set last, so a failed read leaves `registry` untouched, though a filter list may already be
  // filled in.
  out.registry = std::move(reg);
  return true;
}

bool ObjectChanged(const HistoryIndex& x, std::string_view ref, uint32_t from, uint32_t to) {
  // `ref` must hold a slash: without one the substr calls below would throw. The slash stays with
  // the name, so only the type is replaced.
  const size_t slash = ref.find('/');
  std::string path(TypeDirectory(ref.substr(0, slash)));
  path.append(ref.substr(slash));
  uint32_t p = 0;
  // A path unknown to the index counts as changed, not as absent at both commits.
  if (!x.FindPath(path, p)) return true;
  std::string a, b;
  const bool before = x.BlobAt(p, from, a), after = x.BlobAt(p, to, b);
  return before != after || a != b;
}

std::vector<std::string> ChangedSchemaObjects(const HistoryIndex& x, uint32_t from, uint32_t to) {
  std::vector<std::string> out;
  for (uint32_t p = 0; p < x.Paths(); ++p) {
    std::string_view path = x.Path(p);
    if (path.starts_with("schema/") && ObjectChanged(x, path, from, to)) out.emplace_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace morvane
