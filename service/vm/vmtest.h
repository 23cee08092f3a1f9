// The records of the vm\ test commands that a script holds by address:
// test object lists and their test objects.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/vm/vmao.h"

struct __vmTestObjectList;
typedef __vmTestObjectList* __vmTestObjectListHandle;
struct __vmTestObject;
typedef __vmTestObject* __vmTestObjectHandle;
