// The built-in function table in its fixed order, its aliases, and the two
// lookups the parser makes in them. A call by an alias is a call of its
// id's row.
#include "script/functions.h"

#include "script/builtins.h"

namespace gloam {

static const FunctionDef kFunctionTable[] = {
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code) \
  {FunctionId::id, name, minArgs, maxArgs, handler},
#define GLOAM_ALIAS(id, name)
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_ALIAS
    {FunctionId::None, nullptr, 0, 0, nullptr},
};

static const FunctionAlias kFunctionAliases[] = {
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code)
#define GLOAM_ALIAS(id, name) {FunctionId::id, name},
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_ALIAS
    {FunctionId::None, nullptr},
};

// The ids' numbers in the rows' order.
static constexpr int kFunctionNumbers[] = {
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code) number,
#define GLOAM_ALIAS(id, name)
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_ALIAS
};

// True when the rows number their ids 1 to the row count, each once.
static constexpr bool numberedOnceEach() {
  for (int number = 1; number <= kFunctionRows; number++) {
    int seen = 0;
    for (int given : kFunctionNumbers) seen += given == number;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(numberedOnceEach(), "function ids are 1 to the row count, each once");

// True when name matches the table's upper-case name ignoring case.
static bool sameName(const char* tableName, const char* name, char first) {
  return tableName[0] == first && compareNames(tableName, name) == 0;
}

const FunctionDef* functionTable() { return kFunctionTable; }

const FunctionAlias* functionAliases() { return kFunctionAliases; }

FunctionId lookupFunction(const char* name) {
  char first = name[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  for (const FunctionDef* row = kFunctionTable; row->id != FunctionId::None; row++)
    if (sameName(row->name, name, first)) return row->id;
  for (const FunctionAlias* alias = kFunctionAliases; alias->id != FunctionId::None; alias++)
    if (sameName(alias->name, name, first)) return alias->id;
  return FunctionId::None;
}

const FunctionDef* functionById(FunctionId id) {
  for (const FunctionDef* row = kFunctionTable; row->id != FunctionId::None; row++)
    if (row->id == id) return row;
  return nullptr;
}

static const FunctionDoc kFunctionDocs[] = {
#define GLOAM_FUNCTION_DOC(id, stores, use, result) {FunctionId::id, stores, use, result},
#include "script/function_docs.def"
#undef GLOAM_FUNCTION_DOC
};
static_assert(sizeof kFunctionDocs / sizeof kFunctionDocs[0] == kFunctionRows, "one description per function");

const FunctionDoc* functionDoc(FunctionId id) {
  for (const FunctionDoc& doc : kFunctionDocs)
    if (doc.id == id) return &doc;
  return nullptr;
}

}  // namespace gloam
