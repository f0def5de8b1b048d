/*
 * Evicts a file's pages from the page cache and counts those still resident, each call using its
 * own short-lived descriptor. A test drops the pages, runs the code under test, then counts what
 * was read back in.
 */
#include "hostagents/platform/testing/page_cache.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::testing {

bool dropCachedPages(const std::string& hostPath)
{
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Dirty pages are not evicted, so they are written out first. Length 0 means up to the end of
    // the file.
    const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

long cachedPages(const std::string& hostPath)
{
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // mmap refuses a length of zero.
    if (st.st_size == 0) {
        ::close(fd);
        return 0;
    }
    void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return -1;
    const size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up: with 4096-byte pages, 4097 bytes need two entries.
    std::vector<unsigned char> resident((st.st_size + pageSize - 1) / pageSize);
    long count = -1;
    // Only the lowest bit of each mincore byte is defined.
    if (::mincore(map, st.st_size, resident.data()) == 0)
        count = std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; });
    ::munmap(map, st.st_size);
    return count;
}

} // namespace platform::testing
