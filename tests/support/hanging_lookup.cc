// A stand-in for the system's host-name lookup, loaded into a program under test with
// LD_PRELOAD: names under "hang.test" are held for a minute, as by a resolver whose servers
// never answer, and the file named by QUILLMAR_TEST_LOOKUP_STARTED is created as the hold
// begins. Every other name goes to the real lookup.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node && std::string_view(node).ends_with(".hang.test")) {
    if (const char* mark = std::getenv("QUILLMAR_TEST_LOOKUP_STARTED")) {
      int fd = ::open(mark, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    ::sleep(60);
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}
