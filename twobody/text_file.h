// Opening of the programs' input files.
#pragma once

#include <fstream>
#include <string>

// Opens path for reading as text; false when it cannot be opened or is a directory
// (which the stream would open and then read as an empty file).
bool open_text_file(const std::string& path, std::ifstream& in);
