// A file system that fails on demand: read(2) calls of the engine come here
// (the test binary is linked with --wrap=read) and can be made to fail once
// a given number of bytes has been delivered, as a disk or network file
// system that errors part-way through a file does.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>

namespace quorbel::fakespi {

struct ReadFault {
    std::optional<std::size_t> failAfterBytes;  // unset: reads pass through
    int error = EIO;
    std::size_t delivered = 0;
};

ReadFault& readFault();

}  // namespace quorbel::fakespi
