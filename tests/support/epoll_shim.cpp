// Preloaded into the server by fault tests: while the file named by
// PLIX_FAIL_EPOLL_FLAG exists, registering a descriptor with epoll
// (EPOLL_CTL_ADD) fails with ENOMEM, as it does when the kernel is short of
// memory or the per-user watch limit is reached.
#include <dlfcn.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    using epollCtl = int (*)(int, int, int, epoll_event*);
    static const auto real = reinterpret_cast<epollCtl>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    const char* flag = std::getenv("PLIX_FAIL_EPOLL_FLAG");
    if (op == EPOLL_CTL_ADD && flag != nullptr && ::access(flag, F_OK) == 0) {
        errno = ENOMEM;
        return -1;
    }
    return real(epfd, op, fd, event);
}
