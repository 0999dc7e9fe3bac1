#include "fakeread.h"

#include <algorithm>

#include <sys/types.h>

extern "C" ssize_t __real_read(int fd, void* buffer, std::size_t count);

namespace quorbel::fakespi {

ReadFault& readFault() {
    static ReadFault instance;
    return instance;
}

}  // namespace quorbel::fakespi

extern "C" ssize_t __wrap_read(int fd, void* buffer, std::size_t count) {
    quorbel::fakespi::ReadFault& fault = quorbel::fakespi::readFault();
    if (!fault.failAfterBytes) {
        return __real_read(fd, buffer, count);
    }
    if (fault.delivered >= *fault.failAfterBytes) {
        errno = fault.error;
        return -1;
    }
    const ssize_t got = __real_read(fd, buffer, std::min(count, *fault.failAfterBytes - fault.delivered));
    if (got > 0) {
        fault.delivered += static_cast<std::size_t>(got);
    }
    return got;
}
