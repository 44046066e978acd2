// The built-in function table: the language's whole vocabulary, operators,
// DECLARE and BLOCK included, with argument counts and handlers.
#pragma once

#include "script/script.h"

namespace gloam {

// The table in its fixed order, ended by a row of zeros.
const FunctionDef* functionTable();
// The id of the first row whose name matches ignoring case, or -1.
int lookupFunction(const char* name);
// The first row with that id, or null.
const FunctionDef* functionById(int id);

}  // namespace gloam
