#pragma once
// Data packed by libbz2 as one bzip2 stream of the given level (1-9).
#include <bzlib.h>
#include <gtest/gtest.h>

#include <string>

namespace cratelens::testing {

inline std::string bzip2(const std::string& data, int level) {
    std::string out(data.size() + data.size() / 50 + 1024, '\0');
    unsigned size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), level, 0, 0) != BZ_OK)
        ADD_FAILURE() << "bzip2 encoder";
    out.resize(size);
    return out;
}

}  // namespace cratelens::testing
