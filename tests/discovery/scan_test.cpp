// SPDX-License-Identifier: GPL-2.0-or-later
// One scan against a thread playing the kernel's management channel over a socketpair: it
// answers Start Service Discovery and Stop Discovery as a case says, in the order either kernel
// sends its answer and its Discovering event, reports the case's devices, ends a discovery early
// as the kernel's LE discovery time does, and can send the process a stop signal. The test
// binary stands in for the rest of the platform from outside: the Bluetooth socket (a
// socketpair), the connection list's ioctl, the whitelist refusal's pause, and, through --wrap,
// the whitelist lookup and the uci read.
#include "discovery/scan.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "discovery/match.h"
#include "eventloop/mainloop.h"
#include "settings/settings.h"
#include "whitelist/whitelist.h"

namespace
{

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr uint16_t op_stop_discovery = 0x0024;
constexpr uint16_t op_start_service_discovery = 0x003A;
constexpr uint16_t ev_command_complete = 0x0001;
constexpr uint16_t ev_index_removed = 0x0005;
constexpr uint16_t ev_device_found = 0x0012;
constexpr uint16_t ev_discovering = 0x0013;
constexpr uint8_t status_busy = 0x0A;
constexpr uint8_t status_rejected = 0x0B;
constexpr uint8_t status_not_powered = 0x0F;
constexpr uint8_t status_invalid_index = 0x11;
constexpr int never = -1;

// What one whitelist lookup or uci read meets.
struct lookup {
    bool listed = false;
    bool busy = false;       // not looked up in time (a writer kept the file locked)
    int signal_during = 0;   // raised inside the lookup (a stop during its waits)
    int signal_in_pause = 0; // raised as the pause after this refusal begins
};
struct refresh {
    bool ok = true;
    int error = 0;         // errno of a failed read
    int signal_during = 0; // raised inside it (a stop that cuts the uci read short)
};

struct scan_case {
    const char *name;
    int mode = 0;
    int window = 1;
    bool whitelist = false;
    // The kernel: answers to successive starts (then success; `never`: no answer at all), its
    // answer to Stop Discovery, which kernel's order of answer and Discovering event, the
    // devices it reports after each start (the last list again for later starts), a discovery
    // it ends by itself after that many milliseconds, a new stranger every that many
    // milliseconds, a stop signal that many milliseconds after the first start, and the
    // controller gone that long after it.
    std::vector<int> start_status = {};
    int stop_status = 0;
    bool order_612 = false;
    std::vector<std::vector<bytes>> found = {};
    int ends_after_ms = never;
    int stranger_every_ms = 0;
    int signal = 0;
    int signal_after_ms = 0;
    int removed_after_ms = never; // the controller goes (Index Removed) that long after a start
    std::vector<lookup> lookups = {};
    std::vector<refresh> refreshes = {};
    // Nodes that the caller's pass-over question passes over.
    std::vector<std::string> passed_over = {};

    bool result = false;
    const char *address = "";
    std::vector<std::string> commands = {};
    std::string out = "";
    std::string err = "";
    std::vector<std::string> looked_up = {};
    int refreshed = 0;
    std::vector<std::string> asked_pass_over = {};
};

void PrintTo(const scan_case &c, std::ostream *os)
{
    *os << c.name;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes node_a = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}; // 00:AA:01:01:00:01
const bytes node_b = {0x02, 0x00, 0x02, 0x01, 0xAA, 0x00}; // 00:AA:01:02:00:02
constexpr char text_a[] = "00:AA:01:01:00:01";
constexpr char text_b[] = "00:AA:01:02:00:02";

// Device Found: address, LE public, RSSI not available, no flags, data length, data.
bytes found(const bytes &address, const bytes &data)
{
    return cat({address,
                {0x01, 0x7F, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(data.size()), 0x00},
                data});
}

const bytes flags = {0x02, 0x01, 0x06};
const bytes ipsp = {0x03, 0x03, 0x20, 0x18};
bytes network(const std::string &name)
{
    bytes out = {static_cast<uint8_t>(3 + name.size()), 0xFF,
                 static_cast<uint8_t>(node_company_id & 0xFF),
                 static_cast<uint8_t>(node_company_id >> 8)};
    out.insert(out.end(), name.begin(), name.end());
    return out;
}
bytes service(const bytes &address)
{
    return found(address, cat({flags, ipsp}));
}
bytes no_service(const bytes &address)
{
    return found(address, flags);
}
bytes member(const bytes &address)
{
    return found(address, cat({flags, ipsp, network("testnet")}));
}

// The commands as the kernel receives them: LE discovery, no RSSI threshold, one UUID, 0x1820 in
// the Bluetooth Base UUID, least significant byte first on every CPU.
const std::string start = "start 06 7f 01 00 fb 34 9b 5f 80 00 00 80 00 10 00 00 20 18 00 00";
const std::string stop = "stop 06";

std::string hex_bytes(const uint8_t *data, std::size_t length)
{
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, " %02x", data[i]);
        text += digits;
    }
    return text;
}

const scan_case *script = nullptr;

// The kernel's end of every management socket the scan opens: one thread, serving the newest.
class kernel_peer
{
  public:
    kernel_peer() : started_(clock_type::now())
    {
        thread_ = std::thread([this] { run(); });
    }
    ~kernel_peer()
    {
        quit_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    void connect(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
    }
    std::vector<std::string> commands() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

  private:
    void send_event(int fd, uint16_t code, const bytes &params) const
    {
        bytes packet = {
            static_cast<uint8_t>(code),          static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(dev_id),        static_cast<uint8_t>(dev_id >> 8),
            static_cast<uint8_t>(params.size()), static_cast<uint8_t>(params.size() >> 8)};
        packet.insert(packet.end(), params.begin(), params.end());
        send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    }
    void complete(int fd, uint16_t opcode, uint8_t status) const
    {
        send_event(fd, ev_command_complete,
                   {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), status, 0x06});
    }
    void discovering(int fd, bool on) const { send_event(fd, ev_discovering, {0x06, on}); }

    void begin_discovery(int fd)
    {
        running_ = true;
        began_ = clock_type::now();
        last_stranger_ = began_;
        if (!script->found.empty()) {
            const auto &list = script->found[std::min(starts_ - 1, script->found.size() - 1)];
            for (const bytes &event : list)
                send_event(fd, ev_device_found, event);
        }
    }

    void command(int fd, uint16_t opcode, const uint8_t *params, std::size_t length)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back((opcode == op_start_service_discovery ? "start"
                                 : opcode == op_stop_discovery
                                     ? "stop"
                                     : "command " + std::to_string(opcode)) +
                                hex_bytes(params, length));
        }
        if (opcode == op_start_service_discovery) {
            const int status =
                starts_ < script->start_status.size() ? script->start_status[starts_] : 0;
            ++starts_;
            if (status == never)
                return;
            if (status != 0) {
                complete(fd, opcode, static_cast<uint8_t>(status));
                return;
            }
            if (script->order_612)
                discovering(fd, true);
            complete(fd, opcode, 0);
            if (!script->order_612)
                discovering(fd, true);
            begin_discovery(fd);
        } else if (opcode == op_stop_discovery) {
            const bool was_running = running_ && script->stop_status == 0;
            if (was_running && !script->order_612)
                discovering(fd, false);
            complete(fd, opcode,
                     static_cast<uint8_t>(running_ ? script->stop_status : status_rejected));
            if (was_running && script->order_612)
                discovering(fd, false);
            if (script->stop_status == 0)
                running_ = false;
        }
    }

    void tick(int fd)
    {
        const auto now = clock_type::now();
        if (script->signal != 0 && !signalled_ && starts_ > 0 &&
            now - started_ >= std::chrono::milliseconds(script->signal_after_ms)) {
            signalled_ = true;
            kill(getpid(), script->signal);
        }
        if (script->removed_after_ms >= 0 && !removed_ && starts_ > 0 &&
            now - started_ >= std::chrono::milliseconds(script->removed_after_ms)) {
            removed_ = true;
            running_ = false;
            send_event(fd, ev_index_removed, {});
        }
        if (!running_)
            return;
        // For four seconds: a scan that takes the window for a limit between reports fails the
        // case's time limit instead of running as long as the test lets it.
        if (script->stranger_every_ms > 0 && now - started_ < std::chrono::seconds(4) &&
            now - last_stranger_ >= std::chrono::milliseconds(script->stranger_every_ms)) {
            last_stranger_ = now;
            ++strangers_;
            const bytes address = {static_cast<uint8_t>(strangers_),
                                   static_cast<uint8_t>(strangers_ >> 8),
                                   0x42,
                                   0x42,
                                   0x42,
                                   0x42};
            send_event(fd, ev_device_found, no_service(address));
        }
        if (script->ends_after_ms >= 0 &&
            now - began_ >= std::chrono::milliseconds(script->ends_after_ms)) {
            running_ = false;
            discovering(fd, false);
        }
    }

    void run()
    {
        // Signals are for the scan's thread.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (!quit_) {
            int fd = -1;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!fds_.empty())
                    fd = fds_.back();
            }
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            struct pollfd watch {
                fd, POLLIN, 0
            };
            if (poll(&watch, 1, 2) > 0 && (watch.revents & POLLIN)) {
                uint8_t packet[300];
                const ssize_t n = recv(fd, packet, sizeof packet, MSG_DONTWAIT);
                if (n >= 6) {
                    const auto opcode = static_cast<uint16_t>(packet[0] | packet[1] << 8);
                    const std::size_t length =
                        std::min<std::size_t>(packet[4] | packet[5] << 8, n - 6);
                    command(fd, opcode, packet + 6, length);
                }
            }
            tick(fd);
        }
    }

    const clock_type::time_point started_;
    clock_type::time_point began_{};
    clock_type::time_point last_stranger_{};
    std::size_t starts_ = 0;
    unsigned strangers_ = 0;
    bool running_ = false;
    bool signalled_ = false;
    bool removed_ = false;
    std::atomic<bool> quit_{false};
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

kernel_peer *peer = nullptr;
std::size_t lookups_made = 0;
std::vector<std::string> looked_up;
std::size_t refreshes_made = 0;
int signal_at_next_pause = 0;
std::vector<std::string> asked_pass_over;

// One row of the connection list the kernel would hand out.
struct connection {
    uint8_t type;
    bytes address;
    uint16_t state;
};
std::vector<connection> connections;
int connection_error = 0;
constexpr int list_fd = 1000; // the caller's raw HCI socket, never a real descriptor

} // namespace

// The management socket: one end of a socketpair; the kernel peer takes the other.
extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (domain != AF_BLUETOOTH)
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0, fds) < 0)
        return -1;
    peer->connect(fds[1]);
    return fds[0];
}

extern "C" int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    if (address->sa_family != AF_BLUETOOTH)
        return static_cast<int>(syscall(SYS_bind, fd, address, length));
    return 0;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (fd != list_fd || request != HCIGETCONNLIST)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    if (connection_error != 0) {
        errno = connection_error;
        return -1;
    }
    auto *list = static_cast<hci_conn_list_req *>(argument);
    if (list->dev_id != dev_id || list->conn_num < connections.size()) {
        errno = EINVAL;
        return -1;
    }
    auto *entries = reinterpret_cast<hci_conn_info *>(list + 1);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        entries[i] = {};
        entries[i].type = connections[i].type;
        entries[i].state = connections[i].state;
        std::memcpy(&entries[i].bdaddr, connections[i].address.data(), 6);
    }
    list->conn_num = static_cast<uint16_t>(connections.size());
    return 0;
}

// The whitelist refusal's pause: a case's signal arrives exactly as it begins, with the signals
// still held back, which is the moment a plain test-then-sleep would miss.
extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                     const sigset_t *mask)
{
    if (fds == nullptr && signal_at_next_pause != 0) {
        raise(signal_at_next_pause);
        signal_at_next_pause = 0;
    }
    struct timespec left;
    if (timeout != nullptr)
        left = *timeout;
    return static_cast<int>(
        syscall(SYS_ppoll, fds, count, timeout != nullptr ? &left : nullptr, mask, _NSIG / 8));
}

// --wrap names the functions by their symbols: node_in_whitelist(const char *,
// whitelist_wait_func, void *) and read_wifi_credentials().
extern "C" whitelist_answer __wrap__Z17node_in_whitelistPKcPFvPvES1_(const char *address,
                                                                     whitelist_wait_func, void *)
{
    looked_up.push_back(address);
    const lookup answer =
        lookups_made < script->lookups.size() ? script->lookups[lookups_made] : lookup{};
    ++lookups_made;
    if (answer.signal_during != 0)
        raise(answer.signal_during);
    signal_at_next_pause = answer.signal_in_pause;
    if (answer.busy)
        return whitelist_answer::busy;
    return answer.listed ? whitelist_answer::listed : whitelist_answer::not_listed;
}

extern "C" int __wrap__Z21read_wifi_credentialsv()
{
    const refresh answer =
        refreshes_made < script->refreshes.size() ? script->refreshes[refreshes_made] : refresh{};
    ++refreshes_made;
    if (answer.signal_during != 0)
        raise(answer.signal_during);
    if (!answer.ok) {
        errno = answer.error;
        return -1;
    }
    return 0;
}

namespace
{

bool pass_over(const node_address &node, void *)
{
    asked_pass_over.push_back(node.address.c_str());
    return std::find(script->passed_over.begin(), script->passed_over.end(),
                     node.address.c_str()) != script->passed_over.end();
}

struct run_result {
    bool result = false;
    std::string address;
    std::vector<std::string> commands;
    std::string out, err;
    double seconds = 0;
};

run_result run_scan(const scan_case &c)
{
    script = &c;
    auth_mode = c.mode;
    dev_id = 0;
    stop_signal = 0;
    set_node_credentials("testnet", "123456");
    lookups_made = refreshes_made = 0;
    looked_up.clear();
    asked_pass_over.clear();
    signal_at_next_pause = 0;

    run_result r;
    {
        kernel_peer kernel;
        peer = &kernel;
        node_address node;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto began = clock_type::now();
        r.result = scan_for_node(c.window, node, c.whitelist, pass_over, nullptr);
        r.seconds = std::chrono::duration<double>(clock_type::now() - began).count();
        std::fflush(nullptr);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        if (r.result)
            r.address = node.address.c_str();
        r.commands = kernel.commands();
        peer = nullptr;
    }
    script = nullptr;
    stop_signal = 0;
    return r;
}

const scan_case scan_cases[] = {
    // The scan's own path, with either kernel's order of answer and Discovering event.
    {.name = "accepts_node_with_service",
     .found = {{no_service(node_b), service(node_a)}},
     .result = true,
     .address = text_a,
     .commands = {start, stop},
     .asked_pass_over = {text_a}},
    {.name = "accepts_node_with_service_6_12_order",
     .order_612 = true,
     .found = {{no_service(node_b), service(node_a)}},
     .result = true,
     .address = text_a,
     .commands = {start, stop},
     .asked_pass_over = {text_a}},
    {.name = "mode2_needs_network_name",
     .mode = 2,
     .found = {{service(node_a), member(node_b)}},
     .result = true,
     .address = text_b,
     .commands = {start, stop},
     .asked_pass_over = {text_b}},
    {.name = "nothing_found_in_the_window",
     .found = {{no_service(node_a)}},
     .commands = {start, stop}},
    {.name = "passed_over_node_then_another",
     .found = {{service(node_a), service(node_a), service(node_b)}},
     .passed_over = {text_a},
     .result = true,
     .address = text_b,
     .commands = {start, stop},
     // Once per scan, however often it is reported.
     .asked_pass_over = {text_a, text_b}},

    // The kernel ends its LE discovery by itself (after about ten seconds): started again.
    {.name = "discovery_ended_by_the_kernel_is_started_again",
     .found = {{}, {service(node_a)}},
     .ends_after_ms = 300,
     .result = true,
     .address = text_a,
     .commands = {start, start, stop},
     .asked_pass_over = {text_a}},
    {.name = "discovery_ended_by_the_kernel_6_12_order",
     .order_612 = true,
     .found = {{}, {service(node_a)}},
     .ends_after_ms = 300,
     .result = true,
     .address = text_a,
     .commands = {start, start, stop},
     .asked_pass_over = {text_a}},

    // Refused starts: another program's discovery is left running, nothing is stopped.
    {.name = "busy_skips_the_scan",
     .start_status = {status_busy},
     .commands = {start},
     .err = "Enable scan failed: Busy\n"},
    {.name = "not_powered",
     .start_status = {status_not_powered},
     .commands = {start},
     .err = "Enable scan failed: Not Powered\n"},
    {.name = "controller_gone_says_nothing",
     .start_status = {status_invalid_index},
     .commands = {start}},
    {.name = "restart_refused_ends_the_scan",
     .start_status = {0, status_busy},
     .found = {{}, {service(node_a)}},
     .ends_after_ms = 200,
     .commands = {start, start},
     .err = "Enable scan failed: Busy\n"},
    {.name = "start_never_answered",
     .start_status = {never},
     .commands = {start},
     .err = "Enable scan failed: Timeout\n"},

    // A controller that goes during the scan: the scan ends at once, without a word (the daemon's
    // device check says it once), and nothing is sent for the index any more.
    {.name = "controller_removed_during_scan",
     .window = 5,
     .removed_after_ms = 100,
     .commands = {start}},

    // Switching the discovery off.
    {.name = "stop_refused_after_acceptance",
     .stop_status = status_busy,
     .found = {{service(node_a)}},
     .commands = {start, stop},
     .err = "Disable scan failed: Busy\n",
     .asked_pass_over = {text_a}},

    // Stop requests: the discovery is switched off all the same.
    {.name = "sigint_while_waiting",
     .found = {{no_service(node_a)}},
     .signal = SIGINT,
     .signal_after_ms = 100,
     .commands = {start, stop},
     .out = "poll hci dev error\n"},
    {.name = "sigterm_while_waiting_is_no_error",
     .order_612 = true,
     .signal = SIGTERM,
     .signal_after_ms = 100,
     .commands = {start, stop}},

    // The whitelist variant: each refusal costs a second of the window; the discovery is off
    // during the lookup and the pause, and started again after them.
    {.name = "whitelist_listed_node_accepted",
     .whitelist = true,
     .found = {{service(node_a)}},
     .lookups = {{.listed = true}},
     .result = true,
     .address = text_a,
     .commands = {start, stop},
     .looked_up = {text_a},
     .asked_pass_over = {text_a}},
    {.name = "whitelist_window_1_first_refusal_ends_scan",
     .whitelist = true,
     .found = {{service(node_a), service(node_b)}},
     .lookups = {{.listed = false}, {.listed = true}},
     .commands = {start, stop},
     .looked_up = {text_a},
     .asked_pass_over = {text_a}},
    {.name = "whitelist_refusal_then_listed_node",
     .window = 3,
     .whitelist = true,
     .found = {{service(node_a), service(node_b)}},
     .lookups = {{.listed = false}, {.listed = true}},
     .result = true,
     .address = text_b,
     .commands = {start, stop, start, stop},
     // The refused node, reported again by the fresh discovery, is not looked up again.
     .looked_up = {text_a, text_b},
     .asked_pass_over = {text_a, text_b}},
    // Passed over without the refusal's pause: with a one-second window the scan goes on.
    {.name = "whitelist_busy_node_passed_over_without_pause",
     .whitelist = true,
     .found = {{service(node_a), service(node_b)}},
     .lookups = {{.busy = true}, {.listed = true}},
     .result = true,
     .address = text_b,
     .commands = {start, stop, start, stop},
     .looked_up = {text_a, text_b},
     .asked_pass_over = {text_a, text_b}},
    {.name = "whitelist_stop_during_lookup_takes_no_node",
     .whitelist = true,
     .found = {{service(node_a)}},
     .lookups = {{.listed = true, .signal_during = SIGTERM}},
     .commands = {start, stop},
     .looked_up = {text_a},
     .asked_pass_over = {text_a}},
    {.name = "whitelist_sigint_in_pause_ends_scan",
     .window = 5,
     .whitelist = true,
     .found = {{service(node_a), service(node_b)}},
     .lookups = {{.listed = false, .signal_in_pause = SIGINT}, {.listed = true}},
     .commands = {start, stop},
     .out = "poll hci dev error\n",
     .looked_up = {text_a},
     .asked_pass_over = {text_a}},

    // Mode 1 reads the network name again for every report with manufacturer data, once per
    // node and scan.
    {.name = "mode1_failed_uci_read_drops_event",
     .mode = 1,
     .found = {{member(node_a), member(node_a), member(node_b)}},
     .refreshes = {{.ok = false, .error = ENOENT}},
     .result = true,
     .address = text_b,
     .commands = {start, stop},
     .err = "Cannot read Wifi configuration.: No such file or directory\n",
     .refreshed = 2,
     .asked_pass_over = {text_b}},
    {.name = "mode1_stop_during_uci_read_ends_scan",
     .mode = 1,
     .found = {{member(node_a), member(node_b)}},
     .refreshes = {{.ok = false, .error = EINTR, .signal_during = SIGTERM}},
     .commands = {start, stop},
     .refreshed = 1},
};

class scan : public ::testing::TestWithParam<scan_case>
{
  protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(scan, table)
{
    const scan_case &c = GetParam();
    const run_result r = run_scan(c);
    // Nothing waits for the window after the scan's end is known.
    if (c.removed_after_ms >= 0) {
        EXPECT_LT(r.seconds, 1.0);
    }
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.commands, c.commands);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(looked_up, c.looked_up);
    EXPECT_EQ(refreshes_made, static_cast<std::size_t>(c.refreshed));
    EXPECT_EQ(asked_pass_over, c.asked_pass_over);
}

INSTANTIATE_TEST_SUITE_P(discovery, scan, ::testing::ValuesIn(scan_cases),
                         [](const ::testing::TestParamInfo<scan_case> &param) {
                             return std::string(param.param.name);
                         });

// The window is a deadline from the scan's start, whatever arrives: a stranger every 100 ms
// (each a new device, as a crowded room gives) kept an idle limit going for ever. A discovery
// that the kernel keeps ending early is started again until then.
TEST(scan_window, is_a_deadline)
{
    const scan_case strangers{.name = "strangers", .stranger_every_ms = 100};
    run_result r = run_scan(strangers);
    EXPECT_FALSE(r.result);
    EXPECT_GE(r.seconds, 0.95);
    EXPECT_LT(r.seconds, 1.8);
    EXPECT_EQ(r.commands, (std::vector<std::string>{start, stop}));

    const scan_case restarted{.name = "restarted", .window = 2, .ends_after_ms = 300};
    r = run_scan(restarted);
    EXPECT_FALSE(r.result);
    EXPECT_GE(r.seconds, 1.95);
    EXPECT_LT(r.seconds, 2.8);
    const auto starts = std::count(r.commands.begin(), r.commands.end(), start);
    EXPECT_GE(starts, 4) << "a discovery every 300 ms for 2 s";
    EXPECT_LE(starts, 8);
}

// A kernel that never answers keeps the scan only for the window and a short grace.
TEST(scan_window, unanswered_start_ends_after_a_grace)
{
    const scan_case silent{.name = "silent", .start_status = {never}};
    const run_result r = run_scan(silent);
    EXPECT_FALSE(r.result);
    EXPECT_GE(r.seconds, 2.9);
    EXPECT_LT(r.seconds, 4.5);
}

// An LE connection to the node (being made, set up, or up while the channel over it is being
// opened) marks its link as under way; one being taken down, a BR/EDR one, or another node's does
// not.
TEST(le_connection_under_way, reads_the_connection_list)
{
    dev_id = 0;
    node_address a;
    a.address = to_address_text(text_a);
    struct row {
        std::vector<connection> list;
        int error;
        bool under_way;
    };
    const row rows[] = {
        {{}, 0, false},
        {{{0x80, node_a, BT_CONNECT}}, 0, true},
        {{{0x80, node_a, BT_CONFIG}}, 0, true},
        {{{0x80, node_b, BT_CONNECTED}, {0x80, node_a, BT_CONNECT}}, 0, true},
        {{{0x80, node_a, BT_CONNECTED}}, 0, true},
        {{{0x80, node_a, BT_DISCONN}}, 0, false},
        {{{0x80, node_a, BT_CLOSED}}, 0, false},
        {{{ACL_LINK, node_a, BT_CONNECT}}, 0, false},
        {{{0x80, node_b, BT_CONNECT}}, 0, false},
        {{{0x80, node_a, BT_CONNECT}}, EPERM, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.list.size() << " entries, error " << r.error);
        connections = r.list;
        connection_error = r.error;
        EXPECT_EQ(le_connection_under_way(list_fd, a), r.under_way);
    }
    connections.clear();
    connection_error = 0;
}

// Both stop signals get the handler, without SA_RESTART, so that they break the waits.
TEST(stop_signal_handler, installed_for_every_stop_signal_by_each_scan)
{
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(number, SIG_DFL);
        const scan_case c{.name = "installs", .start_status = {status_busy}};
        run_scan(c);
        struct sigaction action {
        };
        sigaction(number, nullptr, &action);
        EXPECT_EQ(action.sa_handler, stop_signal_handler) << number;
        EXPECT_EQ(action.sa_flags & SA_RESTART, 0) << number;
    }
}

void quit_by_signal(int, uint32_t, void *user_data)
{
    raise(*static_cast<int *>(user_data));
}

// A stop signal during a pairing ends the main loop run that waits for the kernel's answer.
TEST(stop_signal_handler, ends_running_main_loop)
{
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        install_stop_handler(number);
        stop_signal = 0;
        mainloop_init();
        const int always = eventfd(1, EFD_CLOEXEC);
        mainloop_add_fd(always, EPOLLIN, quit_by_signal, &number, nullptr);
        mainloop_run();
        close(always);
        EXPECT_EQ(stop_signal, number);
        EXPECT_TRUE(stop_requested());
    }
    stop_signal = 0;
    EXPECT_FALSE(stop_requested());
}

} // namespace
