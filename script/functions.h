// The built-in function table: the language's whole vocabulary, operators,
// DECLARE and BLOCK included, with argument counts and handlers.
#pragma once

#include "script/script.h"

namespace gloam {

// Rows of the table, one a function, the end row not counted.
constexpr int kFunctionRows = 0
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code) +1
#define GLOAM_ALIAS(id, name)
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_ALIAS
    ;

// The table in its fixed order, the order of script/functions.def, ended by
// a row of zeros; the aliases are names only and have no row.
const FunctionDef* functionTable();
// A second name of a function.
struct FunctionAlias {
  FunctionId id;
  const char* name;
};

// The aliases in the order of script/functions.def, ended by a row of
// zeros.
const FunctionAlias* functionAliases();
// The id of the row or alias whose name matches ignoring case, or None.
FunctionId lookupFunction(const char* name);
// The row of that id, or null.
const FunctionDef* functionById(FunctionId id);

// What a built-in does, from script/function_docs.def.
struct FunctionDoc {
  FunctionId id;
  uint32_t stores;     // bit i set: the function writes through argument i
  const char* use;     // a call as a script writes it
  const char* result;  // what the call gives and does
};
// The row of that id, or null.
const FunctionDoc* functionDoc(FunctionId id);

}  // namespace gloam
