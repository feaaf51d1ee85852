#pragma once
// A PulseAudio server of one test's own, with 32-bit float stereo null sinks, in a folder under the test
// server's runtime folder. While it lives, PULSE_SERVER and XDG_RUNTIME_DIR point at it, so the program's
// audio calls reach it; the test may stop, resume or kill it without disturbing the shared server.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class PrivatePulse {
public:
    // `name` keeps the folders of two servers apart; each description becomes one sink.
    PrivatePulse(const std::string& name, const std::vector<std::string>& sink_descriptions) {
        saved_server_ = variable("PULSE_SERVER");
        saved_runtime_ = variable("XDG_RUNTIME_DIR");
        dir_ = saved_runtime_ + "/" + name + "-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        std::ofstream config(dir_ + "/default.pa");
        config << "load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" << dir_
               << "/native\n";
        for (std::size_t i = 0; i < sink_descriptions.size(); ++i) {
            std::string escaped;
            for (const char c : sink_descriptions[i]) {
                escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
            }
            config << "load-module module-null-sink sink_name=" << name << "_" << i
                   << " format=float32le rate=48000 channels=2 sink_properties=device.description=\"" << escaped
                   << "\"\n";
        }
        config.close();
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit=yes",
                                         "--use-pid-file=no",
                                         "-F",
                                         dir_ + "/default.pa",
                                         "--log-target=file:" + dir_ + "/pulseaudio.log"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        for (int i = 0; i < 100 && pid_ > 0 && std::system("pactl info >/dev/null 2>&1") != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PrivatePulse() {
        kill_now();
        setenv("PULSE_SERVER", saved_server_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
    }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool running() const { return pid_ > 0; }
    // SIGSTOP: the server keeps its socket but answers nothing until resumed.
    void stop() { signal(SIGSTOP); }
    void resume() { signal(SIGCONT); }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

private:
    static std::string variable(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }
    void signal(int number) {
        if (pid_ > 0)
            ::kill(pid_, number);
    }

    std::string dir_;
    std::string saved_server_;
    std::string saved_runtime_;
    pid_t pid_ = 0;
};

}  // namespace test_support
