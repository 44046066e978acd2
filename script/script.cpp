// The compiled-script model's storage: scripts, their variable lists, scalar
// slots and growing arrays, with the one scratch element that stands in for
// every out-of-range array element.
#include "script/script.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "script/compiler.h"

namespace gloam {

// Variable entries sit on two chains at once: the list through next owns them and is walked for
// release, while nameTable only speeds up lookup. Lookups create what is missing, so even a read
// can add a variable or grow an array. Scalar slots lie inside the Script and never move; array
// elements can move when growing, so they travel as a Place and become an address only at use.
static double scratchElement;  // shared by all arrays of all scripts

// Folds only ASCII letters and compares as unsigned bytes; a name that is a prefix of the other
// sorts first.
int compareNames(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// Zeroed memory is already a valid empty script: null lists and chains, counts of 0, scalars of
// 0.0.
Script* newScript() { return static_cast<Script*>(calloc(1, sizeof(Script))); }

void releaseScript(Script* script) {
  if (!script) return;
  free(script->name);
  for (ScriptVariable* v = script->variables; v;) {
    ScriptVariable* next = v->next;
    // The kind must be tested first: slot and array share a union, and a scalar's slot points into
    // the Script itself.
    if (v->kind == Array && v->array) {
      free(v->array->elements);
      free(v->array);
    }
    free(v->name);
    free(v);
    v = next;
  }
  for (int i = 0; i < script->blockCount; i++) {
    free(script->blockNames[i]);
    releaseCall(script->blocks[i]);
  }
  free(script);
}

// The chain of a name: its letters folded to upper case, hashed FNV-1a.
static uint32_t bucketOf(const char* name, int kind) {
  // Folding must match compareNames, or two spellings of one name would land in different chains.
  uint32_t h = 2166136261u ^ static_cast<uint32_t>(kind);
  for (const char* p = name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    h = (h ^ c) * 16777619u;
  }
  return h % kNameBuckets;
}

static ScriptVariable* findEntry(Script* script, const char* name, int kind) {
  for (ScriptVariable* v = script->nameTable[bucketOf(name, kind)]; v; v = v->nextInBucket)
    if (v->kind == kind && compareNames(v->name, name) == 0) return v;
  return nullptr;
}

// A new entry at the front of the list and of its chain, or null when memory
// is exhausted.
static ScriptVariable* addEntry(Script* script, const char* name, int kind) {
  ScriptVariable* v = static_cast<ScriptVariable*>(calloc(1, sizeof(ScriptVariable)));
  if (!v) return nullptr;
  v->name = strdup(name);
  if (!v->name) {
    free(v);
    return nullptr;
  }
  v->kind = kind;
  v->next = script->variables;
  script->variables = v;
  ScriptVariable** chain = &script->nameTable[bucketOf(name, kind)];
  v->nextInBucket = *chain;
  *chain = v;
  return v;
}

double* createVariable(Script* script, const char* name) {
  if (ScriptVariable* v = findEntry(script, name, Scalar)) return v->slot;
  if (script->scalarCount >= kMaxScalars) return nullptr;
  ScriptVariable* v = addEntry(script, name, Scalar);
  if (!v) return nullptr;
  // The slot is taken only once the entry exists, so a failed allocation uses none up.
  v->slot = &script->scalars[script->scalarCount++];
  *v->slot = 0.0;
  return v->slot;
}

double* findVariable(Script* script, const char* name) {
  if (double* slot = createVariable(script, name)) return slot;
  // Names that get no slot all share this one and overwrite each other's values.
  return &script->scalars[kMaxScalars];  // the overflow slot
}

void setVariable(Script* script, const char* name, double value) { *findVariable(script, name) = value; }

double getVariable(Script* script, const char* name) { return *findVariable(script, name); }

ScriptArray* findArray(Script* script, const char* name) {
  if (ScriptVariable* v = findEntry(script, name, Array)) return v->array;
  if (script->arrayCount >= kMaxArrays) return nullptr;
  ScriptArray* array = static_cast<ScriptArray*>(calloc(1, sizeof(ScriptArray)));
  if (!array) return nullptr;
  ScriptVariable* v = addEntry(script, name, Array);
  if (!v) {
    free(array);
    return nullptr;
  }
  v->array = array;
  script->arrayCount++;
  return array;
}

void growArray(ScriptArray* array, int32_t i) {
  if (i < 0 || i > kMaxArrayIndex || i < array->capacity) return;
  // From capacity 0, index 40 gives 64; index 4095 gives 4096, the largest.
  int32_t capacity = array->capacity;
  while (capacity <= i) capacity += kArrayGrowth;
  double* elements = static_cast<double*>(realloc(array->elements, sizeof(double) * capacity));
  // After a failed realloc the old block is still valid, so the array stays as it was and
  // elementAddress falls back to the scratch element.
  if (!elements) return;
  for (int32_t k = array->capacity; k < capacity; k++) elements[k] = 0.0;
  array->elements = elements;
  array->capacity = capacity;
}

Place elementAddress(ScriptArray* array, double index) {
  double f = std::floor(index);  // NaN and infinities fail the range test below
  if (f >= 0.0 && f <= kMaxArrayIndex) {
    // Converted only after the range test, since casting an out-of-range double is undefined.
    // 4095.9 floors to 4095 and passes; -0.5 floors to -1 and gets the scratch element.
    int32_t i = static_cast<int32_t>(f);
    growArray(array, i);
    if (i < array->capacity) return Place{nullptr, array, i};
  }
  scratchElement = 0.0;
  return Place{&scratchElement, nullptr, 0};
}

double readElement(ScriptArray* array, double index) { return *placeAddress(elementAddress(array, index)); }

}  // namespace gloam
