#include "twobody/text_file.h"

#include <filesystem>
#include <system_error>

bool open_text_file(const std::string& path, std::ifstream& in)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    in.open(path);
    return in.is_open();
}
