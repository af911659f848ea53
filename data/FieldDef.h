// How a dataset declares a field: its name, its type as the program sees it, and for
// text of fixed size the number of characters.
#pragma once

#include <string>

namespace postrix {

enum class FieldType { AutoInc, Boolean, Integer, Float, String, WideString, Memo, WideMemo, DateTime };

struct FieldDef {
    std::string name;
    FieldType type;
    int size = 0; // characters, for String and WideString
    bool required = false;
};

} // namespace postrix
