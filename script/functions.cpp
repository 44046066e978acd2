// The built-in function table in its fixed order, and the two lookups the
// parser makes in it. Rows sharing an id share a handler; a call always
// refers to the first row of its id.
#include "script/functions.h"

#include "script/builtins.h"

namespace gloam {

static const FunctionDef kFunctionTable[] = {
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code) \
  {FunctionId::id, name, minArgs, maxArgs, handler},
#define GLOAM_FUNCTION_ALIAS(id, name, minArgs, maxArgs, handler, shape, code) \
  {FunctionId::id, name, minArgs, maxArgs, handler},
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_FUNCTION_ALIAS
    {FunctionId::None, nullptr, 0, 0, nullptr},
};
static_assert(kFunctionRows == 59, "the language has 59 rows");

const FunctionDef* functionTable() { return kFunctionTable; }

FunctionId lookupFunction(const char* name) {
  char first = name[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  for (const FunctionDef* row = kFunctionTable; row->id != FunctionId::None; row++)
    if (row->name[0] == first && compareNames(row->name, name) == 0) return row->id;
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
static_assert(sizeof kFunctionDocs / sizeof kFunctionDocs[0] == 58, "one description per function id");

const FunctionDoc* functionDoc(FunctionId id) {
  for (const FunctionDoc& doc : kFunctionDocs)
    if (doc.id == id) return &doc;
  return nullptr;
}

}  // namespace gloam
