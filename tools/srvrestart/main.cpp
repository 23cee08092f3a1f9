// srvrestart: restarts the service after a fault. The service starts it
// from its own folder with no arguments and does not wait for it; the
// service's name comes in the environment (KR_SERVICE_NAME, default
// "krsvc"). Under systemd the unit is restarted; without systemd there is
// nobody to start the service again, which is reported.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '@') return false;
    return true;
}

}  // namespace

int main() {
    const char* env = std::getenv("KR_SERVICE_NAME");
    std::string name = env && *env ? env : "krsvc";
    if (!validName(name)) {
        std::fprintf(stderr, "srvrestart: invalid service name\n");
        return 2;
    }
    struct stat st;
    if (stat("/run/systemd/system", &st) != 0) {
        std::fprintf(stderr, "srvrestart: systemd is not running; %s cannot be restarted\n", name.c_str());
        return 1;
    }
    // Let the failing process end first so that the restart finds it gone.
    sleep(2);
    std::string unit = name + ".service";
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execlp("systemctl", "systemctl", "restart", "--no-block", unit.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
