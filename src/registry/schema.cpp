#include "registry/schema.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "registry/problems.hpp"

namespace morvane {

namespace {

constexpr std::string_view kPrefix = "kyvo.";
constexpr std::string_view kLookup = "lookup=";

// Entries per schema object, per declared attribute and per attribute of every object:
// capped per load.
constinit log::CappedMessage missingRelation{log::Level::Error,
                                             "Relation to type that does not exist"};
constinit log::CappedMessage withoutRef{log::Level::Error, "Schema record without ref"};
constinit log::CappedMessage unusableName{log::Level::Error,
                                          "Schema record with unusable type name"};
constinit log::CappedMessage validationFailed{log::Level::Error, "Schema validation failed"};

std::string_view withoutPrefix(std::string_view name) {
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return name;
}

std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = 0;
  bool inWord = false;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n == 0) {
      if (!inWord) start = i;
      inWord = true;
      ++i;
      continue;
    }
    if (inWord) words.push_back(s.substr(start, i - start));
    inWord = false;
    i += n;
  }
  if (inWord) words.push_back(s.substr(start));
  return words;
}

// A type name becomes a directory below the data directory; one that could name a directory
// elsewhere (a slash, "." or "..") cannot be a type, and its registry paths could not be
// split either.
bool usableTypeName(std::string_view name) {
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

void readDeclarations(const RegObject& object, RegTypeSchema& schema) {
  for (const auto& a : object.Data) {
    if (a.Key() != "key") continue;
    std::vector<std::string_view> words = splitWords(a.RawValue());
    // A key line without a word declares nothing, and there is nothing in it to keep.
    if (words.empty()) continue;
    RegAttributeSchema declared;
    declared.Fields.assign(words.begin() + 1, words.end());
    schema.Attributes.insert_or_assign(words[0], std::move(declared));
  }
}

void resolveRelations(const Registry& registry, const RegTypeSchema& schema,
                      std::string_view attribute, RegAttributeSchema& declared) {
  std::string_view lookup;
  bool found = false;
  for (auto field : declared.Fields) {
    if (!field.starts_with(kLookup)) continue;
    lookup = field.substr(kLookup.size());
    found = true;
    break;
  }
  if (!found) return;
  // Empty items count: "lookup=" alone names one empty type.
  size_t pos = 0;
  for (;;) {
    size_t comma = lookup.find(',', pos);
    std::string_view item =
        lookup.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    std::string_view name = withoutPrefix(item);
    if (const RegType* type = registry.FindType(name)) {
      declared.Relations.push_back(type);
    } else if (schema.Ref != "schema") {
      ReportProblem(missingRelation,
                    {{"relation", name}, {"attribute", attribute}, {"type", schema.Ref}}, attribute,
                    name);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

}  // namespace

void parseSchema(Registry& registry) {
  // The findings about the schema are those of the schema objects that describe the types.
  ProblemScope findings(registry.Problems);
  std::unordered_map<std::string_view, std::string_view> describedBy;
  auto schemaType = registry.Types.find("schema");
  if (schemaType != registry.Types.end()) {
    for (const auto& [name, object] : schemaType->second->Objects) {
      const RegAttribute* ref = object->GetSingleKey("ref");
      if (ref == nullptr) {
        ReportProblemOf(object->Ref, withoutRef, {{"object", object->Ref}}, "ref");
        continue;
      }
      std::string_view typeName = withoutPrefix(ref->RawValue());
      if (!usableTypeName(typeName)) {
        ReportProblemOf(object->Ref, unusableName, {{"object", object->Ref}, {"type", typeName}},
                        "ref", typeName);
        continue;
      }
      auto schema = std::make_unique<RegTypeSchema>();
      schema->Ref = typeName;
      if (!registry.Types.contains(typeName)) {
        auto type = std::make_unique<RegType>();
        type->Ref = typeName;
        registry.Types.emplace(typeName, std::move(type));
      }
      readDeclarations(*object, *schema);
      registry.Schema.insert_or_assign(typeName, std::move(schema));
      describedBy.insert_or_assign(typeName, object->Ref);
    }
  }
  // Relations resolve only after every schema object has made its type.
  for (auto& [typeName, schema] : registry.Schema) {
    findings.SetObject(describedBy[typeName]);
    for (auto& [attribute, declared] : schema->Attributes)
      resolveRelations(registry, *schema, attribute, declared);
  }
  log::Debug("Schema parsing complete");
}

std::vector<RegAttribute> validate(const RegTypeSchema& schema,
                                   std::vector<RegAttribute> attributes) {
  size_t kept = 0;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const RegAttribute& a = attributes[i];
    std::string_view key = a.Key();
    if (!key.starts_with("x-") && !schema.Attributes.contains(key)) {
      ReportProblem(validationFailed, {{"key", key}, {"schema", schema.Ref}}, key);
      continue;
    }
    attributes[kept++] = a;
  }
  if (kept < attributes.size()) {
    attributes.resize(kept);
    attributes.shrink_to_fit();
  }
  return attributes;
}

void addKeyIndex(RegTypeSchema& schema, const RegAttribute& attribute) {
  auto [it, created] = schema.KeyIndex.try_emplace(attribute.Key());
  if (!created) return;
  RegKeyIndex& index = it->second;
  index.Ref = attribute.Key();
  index.Type = schema.Ref;
  index.KeyId = attribute.KeyId();
}

void fillKeyIndex(RegTypeSchema& schema, const std::vector<uint32_t>& keyUses) {
  std::vector<std::pair<std::string_view, uint32_t>> keys;
  for (uint32_t id = 0; id < keyUses.size(); ++id)
    if (keyUses[id] > 0) keys.emplace_back(RegAttribute::AttributeKeyText(id), id);
  std::sort(keys.begin(), keys.end());
  // A new map, not a cleared one: the order of a map also depends on the buckets it had.
  std::unordered_map<std::string_view, RegKeyIndex>().swap(schema.KeyIndex);
  for (const auto& [key, id] : keys) {
    RegKeyIndex& index = schema.KeyIndex[key];
    index.Ref = key;
    index.Type = schema.Ref;
    index.KeyId = id;
  }
}

}  // namespace morvane
