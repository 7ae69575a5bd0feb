/*
 * Picks the definition names and descriptions that refTo puts into its schemas, starting from a
 * type's demangled name.
 */
#include "protocol/json_schema.h"

namespace dovrin::json {
namespace schema_internal {

std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so free must release it.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Template arguments go first (they may hold "::" themselves), then the
  // namespaces.
  if (size_t open = name.find('<'); open != std::string::npos) name.resize(open);
  if (size_t colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace schema_internal

std::string SchemaSet::nameFor(const std::type_index& type, std::string base, SchemaDirection dir) {
  std::string name = base;
  if (defs_.count(name) != 0 && dir == SchemaDirection::kRead) name = base + "Input";
  // If "SessionInput" is taken too, counting restarts from the base: "Session2", then "Session3".
  for (int n = 2; defs_.count(name) != 0; ++n) name = base + std::to_string(n);
  names_[{type, dir}] = name;
  return name;
}

void SchemaSet::describe(const std::string& key, std::string_view own, Object& schema) const {
  // A text set for the key wins even when empty; with neither text, no description is written.
  if (auto it = texts_.find(key); it != texts_.end()) {
    schema["description"] = it->second;
  } else if (!own.empty()) {
    schema["description"] = own;
  }
}

}  // namespace dovrin::json
