// The compiled-script model: a Script with its blocks, call trees, variables
// and arrays. The compiler builds it once; at run time only variable values
// and array contents change. What a layer binds lives in the layer.
#pragma once

#include <cstdint>

namespace gloam {

struct Script;
struct CallNode;

constexpr int kMaxScalars = 256;      // scalar slots of one script
constexpr int kMaxBlocks = 256;       // declared blocks of one script
constexpr int kMaxArrays = 256;       // distinct arrays of one script, bounding its memory like the scalars
constexpr int kNameBuckets = 128;     // hash chains of a script's names: at most four names a chain
constexpr int kMaxArrayIndex = 4095;  // arrays hold indices 0 to 4095
constexpr int kArrayGrowth = 32;      // arrays grow in steps of 32 elements
constexpr int kNoUpperBound = 9999;   // maxArgs of rows without a limit

// A built-in handler receives its arguments unevaluated and asks for them
// through argValue / argLvalue.
using BuiltinHandler = double (*)(Script*, CallNode*);

// The built-in functions by id, made from the list of the table's rows.
enum class FunctionId : int {
  None = 0,  // the row that ends the table; no function of that name
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code) id = number,
#define GLOAM_ALIAS(id, name)
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_ALIAS
};

struct FunctionDef {
  FunctionId id;    // 1 to 58; None only in the row that ends the table
  const char* name;
  int minArgs;
  int maxArgs;      // kNoUpperBound where there is no practical limit
  BuiltinHandler handler;
};

enum ArgNodeKind : int32_t {
  Constant = 1,
  Variable = 2,
  Call = 3,
  ArrayElement = 4,
};

enum VariableKind : int32_t {
  Scalar = 1,
  Array = 2,
};

struct ScriptArray {
  int32_t capacity;  // a multiple of 32, at most 4096
  double* elements;  // null while capacity is 0
};

struct ArgNode;

struct ArrayElementRef {
  ScriptArray* array;
  ArgNode* index;  // owned
};

struct ArgNode {
  int32_t kind;  // ArgNodeKind
  union {
    double value;              // Constant
    double* slot;              // Variable: the scalar slot in the Script
    CallNode* call;            // Call: owned
    ArrayElementRef* element;  // ArrayElement: owned
  };
};

struct ProgramOp;

struct CallNode {
  const FunctionDef* function;  // first row of the table with the call's id
  BuiltinHandler handler;       // the row's handler, kept here for the evaluator
  int32_t count;
  int32_t capacity;
  ArgNode* args;  // owned
  int32_t pure;   // the call and its arguments can run as a flat program
  int32_t steps;  // what running its program counts against the evaluation budget
  ProgramOp* program;  // owned: the flat program of a pure call at the top of its tree, or null
};

struct ScriptVariable {
  char* name;  // owned, as first written
  int32_t kind;  // VariableKind
  union {
    double* slot;        // Scalar
    ScriptArray* array;  // Array: owned
  };
  ScriptVariable* next;  // the entry created before this one
  ScriptVariable* nextInBucket;  // the next entry of the same hash chain
};

// A place to store into: a scalar slot (or the scratch element), or an array
// element named by array and index so that it survives the array growing.
struct Place {
  double* direct;      // used when array is null
  ScriptArray* array;  // non-null for an in-range array element
  int32_t index;
};

inline double* placeAddress(const Place& p) {
  return p.array ? &p.array->elements[p.index] : p.direct;
}

struct Script {
  char* name;  // owned: the file name as passed, or "Internal"
  ScriptVariable* variables;  // newest first
  ScriptVariable* nameTable[kNameBuckets];  // the same entries, chained by the hash of their names
  int32_t arrayCount;
  int32_t scalarCount;
  double scalars[kMaxScalars + 1];  // the last slot takes overflow names
  int32_t blockCount;
  char* blockNames[kMaxBlocks];  // owned
  CallNode* blocks[kMaxBlocks];  // owned: DECLARE calls holding the statements
  int32_t echoFrame;  // the frame ECHO last wrote in, and its lines in that frame
  int32_t echoLines;
};

// A new, empty Script, or null when memory is exhausted.
Script* newScript();
// Releases a Script with everything it owns. Null is accepted.
void releaseScript(Script* script);

// The slot of the scalar of that name, created with 0 when missing. When all
// 256 slots are taken, a new name gets the script's one overflow slot.
double* findVariable(Script* script, const char* name);
// Creates a scalar variable only when a slot is free: the slot, or null.
double* createVariable(Script* script, const char* name);
void setVariable(Script* script, const char* name, double value);
double getVariable(Script* script, const char* name);
// The array of that name, created empty when missing; null when memory is
// exhausted or the script already has kMaxArrays arrays.
ScriptArray* findArray(Script* script, const char* name);

// A place for the element at index (floored): an in-range element, growing the
// array as needed, or the shared scratch element, just set to 0.
Place elementAddress(ScriptArray* array, double index);
double readElement(ScriptArray* array, double index);
// Makes the array cover index i (0 to 4095); larger capacities are kept.
void growArray(ScriptArray* array, int32_t i);

// Compares ASCII names without regard to case: 0 when equal.
int compareNames(const char* a, const char* b);

}  // namespace gloam
