/*
 * Splits a tool's printed text into column names and rows of string fields. Fields stay text until
 * field_number converts one, and column_index turns a header name into the position to use within
 * a row.
 */
#include "tests/tools/tool_table.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

ToolTable parse_tool_table(const std::string& text)
{
    ToolTable table;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string w;
        while (words >> w) fields.push_back(w);
        // Just the first line of the text can be the header; a later line starting with '#' is
        // stored as a row.
        if (first && !line.empty() && line[0] == '#') {
            table.has_header = true;
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (fields[k] == "#") continue;
                // "#s t" and "# s t" both give the columns s, t, so indices match the row fields.
                table.columns.push_back(k == 0 ? fields[k].substr(1) : fields[k]);
            }
        } else if (!fields.empty()) {
            table.rows.push_back(fields);
        }
        first = false;
    }
    return table;
}

bool field_number(const std::string& field, double& value)
{
    if (field.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(field.c_str(), &end);
    // The whole field must be consumed: "0.3x" stops at 'x' and is refused, leaving value
    // unchanged.
    if (*end != '\0' || !std::isfinite(v)) return false;
    value = v;
    return true;
}

int column_index(const ToolTable& table, const std::string& name)
{
    for (std::size_t k = 0; k < table.columns.size(); ++k) {
        if (table.columns[k] == name) return static_cast<int>(k);
    }
    return -1;
}

int line_count(const std::string& text)
{
    int n = 0;
    for (char c : text) {
        if (c == '\n') ++n;
    }
    // An unterminated last line counts too: "a\nb" gives 2, "" gives 0.
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}
