// Private helpers of the error-information family (not for other modules).
#pragma once

#include <memory>

#include "base/gs/gsea.h"

namespace kr::msg {
class Catalog;
}

struct _gseaField {
    enum State { Ok, End, Unknown, Malformed } state = End;
    KRgseaFieldID id = 0;
    uint32_t valuePos = 0;   // offset of the value in AttachedBuffer
    uint32_t valueSize = 0;
};

uint32_t _gseaClassOf(KRgseaFieldID id);
// Bytes of a class's value; -1 for zero-terminated texts, -2 unknown.
int32_t _gseaFixedSize(uint32_t cls);
// The field at a position of the used area, bounded by it.
_gseaField _gseaFieldAt(const __gseaInfo* buffer, uint32_t pos);
// The given buffer or the calling thread's.
__gseaInfo* _gseaBuffer(__gseaInfo* buffer);

// Field names.
const char16_t* _gseaFieldName(KRgseaFieldID id);
KRgseaFieldID _gseaFieldByName(std::u16string_view name);  // 0 when unknown

// The loaded message catalog, or null.
std::shared_ptr<const kr::msg::Catalog> _gseaCatalog();
