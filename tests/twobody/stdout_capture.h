// Collects what the code under test writes to std::cout while the object lives.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

class StdoutCapture {
public:
    StdoutCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(saved_); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* saved_;
};
