// One scan over a socketpair standing in for the raw HCI socket. A controller thread plays the
// other end: it answers every command libbluetooth writes and, once scanning is on, sends the
// case's events. The test binary stands in for the rest of the platform: the HCI filter socket
// option (which an AF_UNIX socket does not have), the connection list, the read and wait steps
// where a case injects a failure or a signal, the management socket (the discovery check, played
// by FakeKernel), and, through --wrap, the whitelist lookup and the uci read.
#include "discovery/scan.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../mgmt/fake_kernel.h"
#include "auth/credentials.h"
#include "discovery/match.h"
#include "eventloop/mainloop.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"
#include "whitelist/whitelist.h"

namespace
{

using bytes = std::vector<uint8_t>;

constexpr uint16_t op_scan_parameters = 0x200B;
constexpr uint16_t op_scan_enable = 0x200C;
constexpr uint16_t mgmt_op_confirm_name = 0x0025;
constexpr uint8_t status_disallowed = 0x0C;
constexpr uint8_t le_link = 0x80;

// One row of the connection list the kernel would hand out.
struct connection {
    uint8_t type;
    uint16_t state;
};

// What happens at one whitelist lookup or uci read.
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
    int window = 5;
    bool whitelist = false;
    // The controller: answers to LE Set Scan Parameters in turn (then success), to Enable on and
    // off; the events it sends once scanning is on; whether it hangs up then (unplugged), or has
    // hung up before the scan.
    bytes parameter_status = {};
    uint8_t enable_status = 0;
    uint8_t disable_status = 0;
    std::vector<bytes> events = {};
    bool hang_up_after_enable = false;
    bool gone_before = false;
    // The kernel: the connection list (connection_error: its ioctl fails with that errno) and
    // its answer to the discovery check (-1: no answer expected, none given).
    std::vector<connection> connections = {};
    int connection_error = 0;
    int discovery_status = -1;
    // The socket: a failing filter read or write, errors of the scan's reads in turn (with a
    // signal arriving in the interrupted one), a signal as the scan first waits for an event.
    bool fail_get_filter = false;
    bool fail_set_filter = false;
    std::vector<int> read_errors = {};
    int signal_in_read = 0;
    int signal_at_first_wait = 0;
    std::vector<lookup> lookups = {};
    std::vector<refresh> refreshes = {};

    bool result = false;
    const char *address = "";
    std::vector<std::string> commands = {};
    std::string out = "";
    std::string err = "";
    std::vector<std::string> looked_up = {};
    int refreshed = 0;
};

void PrintTo(const scan_case &c, std::ostream *os)
{
    *os << c.name;
}

// ---------------------------------------------------------------------------------------------
// Event bytes, built explicitly little-endian.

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

bytes advertising(const bytes &address, const bytes &data)
{
    const bytes params =
        cat({{0x02, 0x01, 0x00, 0x00}, address, {static_cast<uint8_t>(data.size())}, data, {0x7F}});
    return cat({{0x04, 0x3E, static_cast<uint8_t>(params.size())}, params});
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
    return advertising(address, cat({flags, ipsp}));
}
bytes no_service(const bytes &address)
{
    return advertising(address, flags);
}
bytes member(const bytes &address)
{
    return advertising(address, cat({flags, ipsp, network("testnet")}));
}
// LE Connection Complete: an LE Meta event that is not an advertising report.
const bytes connection_complete = {0x04, 0x3E, 0x13, 0x01, 0x00, 0x40, 0x00, 0x00,
                                   0x00, 0x01, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x18,
                                   0x00, 0x00, 0x00, 0x48, 0x00, 0x00};

// The commands as the controller receives them. Interval and window 0x0010 each, little-endian
// on every CPU.
const std::string parameters = "LE Set Scan Parameters 01 10 00 10 00 00 00";
const std::string enable_on = "LE Set Scan Enable 01 01";
const std::string enable_off = "LE Set Scan Enable 00 01";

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

// ---------------------------------------------------------------------------------------------
// The platform, as the current case scripts it.

const scan_case *script = nullptr;
int hci_fd = -1; // the scan's end of the pair

// The socket's filter: what the kernel would keep per socket.
const hci_filter initial_filter = {0x12345678, {0x9ABCDEF0, 0x0FEDCBA9}, 0x4321};
hci_filter current_filter;
bool scan_filter_seen = false;
bool enable_written = false; // LE Set Scan Enable (on) has gone out
bool scan_filter_on = false; // the scan's own filter is set: reads are the scan's

std::deque<int> read_errors;
std::size_t lookups_made = 0;
std::vector<std::string> looked_up;
std::size_t refreshes_made = 0;
int signal_at_first_wait = 0;
int signal_at_next_pause = 0;

FakeKernel *mgmt_kernel = nullptr;
int mgmt_fd = -1;

bool is_scan_filter(const hci_filter &f)
{
    return f.type_mask == (1u << HCI_EVENT_PKT) && f.event_mask[0] == 0 &&
           f.event_mask[1] == (1u << (EVT_LE_META_EVENT - 32)) && f.opcode == 0;
}

} // namespace

extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *length) noexcept
{
    if (fd != hci_fd || level != SOL_HCI || name != HCI_FILTER)
        return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, length));
    // The scan saves the filter right after switching scanning on.
    if (script->fail_get_filter && enable_written) {
        enable_written = false;
        errno = EIO;
        return -1;
    }
    enable_written = false;
    std::memcpy(value, &current_filter, sizeof current_filter);
    *length = sizeof current_filter;
    return 0;
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept
{
    if (fd != hci_fd || level != SOL_HCI || name != HCI_FILTER)
        return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, length));
    hci_filter f;
    std::memcpy(&f, value, sizeof f);
    if (is_scan_filter(f) && script->fail_set_filter) {
        errno = EINVAL;
        return -1;
    }
    scan_filter_seen = scan_filter_seen || is_scan_filter(f);
    scan_filter_on = is_scan_filter(f);
    current_filter = f;
    return 0;
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int count)
{
    if (fd == hci_fd && count >= 2 && iov[1].iov_len >= 2) {
        const auto *header = static_cast<const uint8_t *>(iov[1].iov_base);
        const int opcode = header[0] | header[1] << 8;
        if (opcode == op_scan_enable && count >= 3 &&
            static_cast<const uint8_t *>(iov[2].iov_base)[0] == 1)
            enable_written = true;
    }
    return static_cast<ssize_t>(syscall(SYS_writev, fd, iov, count));
}

extern "C" ssize_t read(int fd, void *buffer, size_t length)
{
    if (fd == hci_fd && scan_filter_on && !read_errors.empty()) {
        const int error = read_errors.front();
        read_errors.pop_front();
        if (error != 0) {
            if (error == EINTR && script->signal_in_read != 0)
                raise(script->signal_in_read);
            errno = error;
            return -1;
        }
    }
    return static_cast<ssize_t>(syscall(SYS_read, fd, buffer, length));
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (fd != hci_fd || request != HCIGETCONNLIST)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    if (script->connection_error != 0) {
        errno = script->connection_error;
        return -1;
    }
    auto *list = static_cast<hci_conn_list_req *>(argument);
    if (list->dev_id != dev_id || list->conn_num < script->connections.size()) {
        errno = EINVAL;
        return -1;
    }
    auto *entries = reinterpret_cast<hci_conn_info *>(list + 1);
    for (std::size_t i = 0; i < script->connections.size(); ++i) {
        entries[i] = {};
        entries[i].type = script->connections[i].type;
        entries[i].state = script->connections[i].state;
    }
    list->conn_num = static_cast<uint16_t>(script->connections.size());
    return 0;
}

// The scan's waits go through ppoll: a case's signal arrives exactly as one begins, with the
// signals still held back, which is the moment a plain test-then-poll would miss.
extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                     const sigset_t *mask)
{
    if (fds != nullptr && signal_at_first_wait != 0) {
        raise(signal_at_first_wait);
        signal_at_first_wait = 0;
    }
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

// The management socket of the discovery check.
extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (domain != AF_BLUETOOTH)
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0, fds) < 0)
        return -1;
    mgmt_fd = fds[0];
    mgmt_kernel->attach(fds[1]);
    return fds[0];
}

extern "C" int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    if (fd != mgmt_fd)
        return static_cast<int>(syscall(SYS_bind, fd, address, length));
    return 0;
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

// The controller's end of the pair: records each command and answers it with Command Complete;
// after scanning went on it sends the case's events.
class controller
{
  public:
    explicit controller(int fd) : fd_(fd)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~controller()
    {
        quit_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::vector<std::string> commands() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

  private:
    void answer(uint16_t opcode, uint8_t status)
    {
        const uint8_t event[] = {0x04,
                                 0x0E,
                                 0x04,
                                 0x01,
                                 static_cast<uint8_t>(opcode & 0xFF),
                                 static_cast<uint8_t>(opcode >> 8),
                                 status};
        send(fd_, event, sizeof event, MSG_NOSIGNAL);
    }

    void run()
    {
        // Signals are for the scan's thread.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::size_t parameter_answers = 0;
        while (!quit_) {
            struct pollfd watch {
                fd_, POLLIN, 0
            };
            if (poll(&watch, 1, 20) <= 0)
                continue;
            uint8_t packet[300];
            const ssize_t n = recv(fd_, packet, sizeof packet, 0);
            if (n < 4 || packet[0] != 0x01)
                continue;
            const auto opcode = static_cast<uint16_t>(packet[1] | packet[2] << 8);
            const uint8_t *params = packet + 4;
            const std::size_t length = std::min<std::size_t>(packet[3], n - 4);
            std::string name = opcode == op_scan_parameters ? "LE Set Scan Parameters"
                               : opcode == op_scan_enable   ? "LE Set Scan Enable"
                                                            : "command " + std::to_string(opcode);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(name + hex_bytes(params, length));
            }
            if (opcode == op_scan_parameters) {
                const bytes &answers = script->parameter_status;
                answer(opcode, parameter_answers < answers.size() ? answers[parameter_answers] : 0);
                ++parameter_answers;
            } else if (opcode == op_scan_enable && length >= 1 && params[0] == 1) {
                answer(opcode, script->enable_status);
                if (script->enable_status != 0)
                    continue;
                for (const bytes &event : script->events)
                    send(fd_, event.data(), event.size(), MSG_NOSIGNAL);
                if (script->hang_up_after_enable) {
                    close(fd_);
                    fd_ = -1;
                    return;
                }
            } else if (opcode == op_scan_enable) {
                answer(opcode, script->disable_status);
            } else {
                answer(opcode, 0x01); // Unknown HCI Command
            }
        }
    }

    int fd_;
    std::atomic<bool> quit_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

struct run_result {
    bool result = false;
    std::string address;
    std::vector<std::string> commands;
    std::string out, err;
    std::vector<Packet> mgmt_packets;
};

run_result run_scan(const scan_case &c)
{
    script = &c;
    auth_mode = c.mode;
    dev_id = 0;
    stop_signal = 0;
    set_node_credentials("testnet", "123456");
    current_filter = initial_filter;
    scan_filter_seen = scan_filter_on = enable_written = false;
    read_errors.assign(c.read_errors.begin(), c.read_errors.end());
    lookups_made = refreshes_made = 0;
    looked_up.clear();
    signal_at_first_wait = c.signal_at_first_wait;
    signal_at_next_pause = 0;

    FakeKernel kernel;
    mgmt_kernel = &kernel;
    kernel.close_when_run_ends(true);
    kernel.on_packet([&c](FakeKernel &k, const Packet &p) {
        if (p.code == mgmt_op_confirm_name && c.discovery_status >= 0)
            k.complete(
                p.code, p.index, static_cast<uint8_t>(c.discovery_status),
                std::span<const uint8_t>(p.params.data(), std::min<size_t>(7, p.params.size())));
    });

    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    hci_fd = fds[0];
    run_result r;
    {
        controller peer(fds[1]);
        if (c.gone_before)
            shutdown(fds[1], SHUT_RDWR);
        node_address node;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.result = scan_for_node(hci_fd, c.window, node, c.whitelist);
        std::fflush(nullptr);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        if (r.result)
            r.address = node.address.c_str();
        // The controller records each command before it answers it.
        r.commands = peer.commands();
    }
    close(hci_fd);
    hci_fd = -1;
    r.mgmt_packets = kernel.received;
    mgmt_kernel = nullptr;
    script = nullptr;
    return r;
}

const std::vector<std::string> whole_scan = {parameters, enable_on, enable_off};
const std::string refused_parameters = "Set scan parameters failed: Input/output error\n";
// Confirm Name for 00:00:00:00:00:00, LE public, name known.
const bytes discovery_check = {0, 0, 0, 0, 0, 0, 0x01, 0x01};

const scan_case scan_cases[] = {
    // The scan's own path.
    {.name = "accepts_node_with_service",
     .events = {no_service(node_b), service(node_a)},
     .result = true,
     .address = text_a,
     .commands = whole_scan},
    {.name = "refused_report_then_window_runs_out",
     .window = 1,
     .events = {no_service(node_a)},
     .commands = whole_scan},
    {.name = "other_le_meta_event_ends_scan",
     .events = {connection_complete, service(node_a)},
     .commands = whole_scan},
    {.name = "mode2_needs_network_name",
     .mode = 2,
     .events = {service(node_a), member(node_b)},
     .result = true,
     .address = text_b,
     .commands = whole_scan},
    {.name = "disable_refused_after_acceptance",
     .disable_status = status_disallowed,
     .events = {service(node_a)},
     .commands = whole_scan,
     .err = "Disable scan failed: Input/output error\n"},

    // Parameters refused: whose scan is running?
    {.name = "leftover_scan_switched_off_and_parameters_set_again",
     .parameter_status = {status_disallowed},
     .events = {service(node_a)},
     // An established LE link and a BR/EDR connection being made do not scan.
     .connections = {{le_link, BT_CONNECTED}, {ACL_LINK, BT_CONNECT}},
     .discovery_status = MGMT_STATUS_FAILED,
     .result = true,
     .address = text_a,
     .commands = {parameters, enable_off, parameters, enable_on, enable_off}},
    {.name = "kernel_making_le_connection_keeps_its_scan",
     .parameter_status = {status_disallowed},
     .connections = {{le_link, BT_CONNECTED}, {le_link, BT_CONNECT}},
     .commands = {parameters},
     .err = refused_parameters},
    {.name = "discovery_keeps_its_scan",
     .parameter_status = {status_disallowed},
     .discovery_status = 0x0D, // Invalid Parameters: a discovery runs, the device is unknown
     .commands = {parameters},
     .err = refused_parameters},
    {.name = "connection_list_unreadable_scan_left_alone",
     .parameter_status = {status_disallowed},
     .connection_error = EPERM,
     .commands = {parameters},
     .err = refused_parameters},
    {.name = "discovery_check_unanswered_scan_left_alone",
     .parameter_status = {status_disallowed},
     .discovery_status = 0x01, // Unknown Command: no answer to go by
     .commands = {parameters},
     .err = refused_parameters},
    {.name = "parameters_refused_again_after_switching_off",
     .parameter_status = {status_disallowed, status_disallowed},
     .discovery_status = MGMT_STATUS_FAILED,
     .commands = {parameters, enable_off, parameters},
     .err = refused_parameters},

    // The other start steps.
    {.name = "enable_refused",
     .enable_status = status_disallowed,
     .commands = {parameters, enable_on},
     .err = "Enable scan failed: Input/output error\n"},
    {.name = "filter_unreadable_scanning_off",
     .events = {service(node_a)},
     .fail_get_filter = true,
     .commands = whole_scan,
     .out = "Could not get socket options\n"},
    {.name = "filter_refused_scanning_off",
     .events = {service(node_a)},
     .fail_set_filter = true,
     .commands = whole_scan,
     .out = "Could not set socket options\n"},

    // The read step.
    {.name = "read_fails",
     .events = {service(node_a)},
     .read_errors = {EIO},
     .commands = whole_scan},
    {.name = "interrupted_and_empty_reads_repeated",
     .events = {service(node_a)},
     .read_errors = {EINTR, EAGAIN},
     .result = true,
     .address = text_a,
     .commands = whole_scan},
    {.name = "read_interrupted_by_sigint",
     .events = {service(node_a)},
     .read_errors = {EINTR},
     .signal_in_read = SIGINT,
     .commands = whole_scan},

    // A controller that is gone: no messages, the daemon says it once.
    {.name = "controller_gone_during_scan",
     .events = {no_service(node_a)},
     .hang_up_after_enable = true,
     .commands = {parameters, enable_on}},
    {.name = "controller_gone_before_scan", .gone_before = true},

    // Stop requests.
    {.name = "sigint_while_waiting",
     .events = {no_service(node_a)},
     .signal_at_first_wait = SIGINT,
     .commands = whole_scan,
     .out = "poll hci dev error\n"},
    {.name = "sigterm_while_waiting_is_no_error",
     .signal_at_first_wait = SIGTERM,
     .commands = whole_scan},
    {.name = "stop_with_a_report_ready_takes_no_node",
     .events = {service(node_a)},
     .signal_at_first_wait = SIGTERM,
     .commands = whole_scan},

    // The whitelist variant.
    {.name = "whitelist_listed_node_accepted",
     .whitelist = true,
     .events = {service(node_a)},
     .lookups = {{.listed = true}},
     .result = true,
     .address = text_a,
     .commands = whole_scan,
     .looked_up = {text_a}},
    {.name = "whitelist_window_1_first_refusal_ends_scan",
     .window = 1,
     .whitelist = true,
     .events = {service(node_a), service(node_b)},
     .lookups = {{.listed = false}, {.listed = true}},
     .commands = whole_scan,
     .looked_up = {text_a}},
    {.name = "whitelist_refusal_then_listed_node",
     .window = 2,
     .whitelist = true,
     .events = {service(node_a), service(node_b)},
     .lookups = {{.listed = false}, {.listed = true}},
     .result = true,
     .address = text_b,
     .commands = whole_scan,
     .looked_up = {text_a, text_b}},
    // Passed over without the refusal's pause: with a one-second window the scan goes on.
    {.name = "whitelist_busy_node_passed_over_without_pause",
     .window = 1,
     .whitelist = true,
     .events = {service(node_a), service(node_b)},
     .lookups = {{.busy = true}, {.listed = true}},
     .result = true,
     .address = text_b,
     .commands = whole_scan,
     .looked_up = {text_a, text_b}},
    {.name = "whitelist_stop_during_lookup_takes_no_node",
     .whitelist = true,
     .events = {service(node_a)},
     .lookups = {{.listed = true, .signal_during = SIGTERM}},
     .commands = whole_scan,
     .looked_up = {text_a}},
    {.name = "whitelist_sigint_in_pause_ends_scan",
     .window = 5,
     .whitelist = true,
     .events = {service(node_a), service(node_b)},
     .lookups = {{.listed = false, .signal_in_pause = SIGINT}, {.listed = true}},
     .commands = whole_scan,
     .out = "poll hci dev error\n",
     .looked_up = {text_a}},

    // Mode 1 reads the network name again for every report with manufacturer data.
    {.name = "mode1_failed_uci_read_drops_event",
     .mode = 1,
     .events = {member(node_a), member(node_b)},
     .refreshes = {{.ok = false, .error = ENOENT}},
     .result = true,
     .address = text_b,
     .commands = whole_scan,
     .err = "Cannot read Wifi configuration.: No such file or directory\n",
     .refreshed = 2},
    {.name = "mode1_stop_during_uci_read_ends_scan",
     .mode = 1,
     .events = {member(node_a), member(node_b)},
     .refreshes = {{.ok = false, .error = EINTR, .signal_during = SIGTERM}},
     .commands = whole_scan,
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
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.commands, c.commands);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(looked_up, c.looked_up);
    EXPECT_EQ(refreshes_made, static_cast<std::size_t>(c.refreshed));

    // The socket carries its own filter again, whatever happened; the scan's own filter was
    // there while it waited for reports.
    EXPECT_EQ(std::memcmp(&current_filter, &initial_filter, sizeof current_filter), 0);
    const bool waited =
        std::find(c.commands.begin(), c.commands.end(), enable_on) != c.commands.end() &&
        c.enable_status == 0 && !c.fail_get_filter;
    EXPECT_EQ(scan_filter_seen, waited && !c.fail_set_filter);

    // The discovery check is asked only when the parameters are refused and no LE connection is
    // being made; it asks about the all-zero address.
    std::vector<Packet> expected_mgmt;
    if (c.discovery_status >= 0)
        expected_mgmt.push_back({mgmt_op_confirm_name, 0, discovery_check});
    EXPECT_EQ(r.mgmt_packets, expected_mgmt);
}

INSTANTIATE_TEST_SUITE_P(discovery, scan, ::testing::ValuesIn(scan_cases),
                         [](const ::testing::TestParamInfo<scan_case> &param) {
                             return std::string(param.param.name);
                         });

// Both stop signals get the handler, without SA_RESTART, so that they break the waits.
TEST(stop_signal_handler, installed_for_sigint_and_sigterm_by_each_scan)
{
    for (int number : {SIGINT, SIGTERM}) {
        std::signal(number, SIG_DFL);
        const scan_case c{.name = "installs", .enable_status = status_disallowed};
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
    for (int number : {SIGINT, SIGTERM}) {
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
