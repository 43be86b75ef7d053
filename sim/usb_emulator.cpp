// The emulated USB bus on umockdev.
//
// umockdev answers each ioctl of an emulated device node in its worker
// thread by emitting "handle-ioctl"; the handler here turns the usbfs
// requests into calls of the node's UsbCard and completes every ioctl before
// it returns (usbfs ioctls never block: a transfer is submitted, and reaped
// later without waiting). Each access to the program's memory
// (umockdev_ioctl_data_resolve) is a round trip to the program, so the bytes
// of an IN transfer are written into its buffer only when the transfer is
// reaped, and only as many as were received.
//
// The main thread adds the devices, starts the program, and then waits for
// signals: the program's end, SIGINT or SIGTERM (passed on to the program),
// and the times at which cards leave and come back.
#include "sim/usb_emulator.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "sim/usb_card.h"

extern char** environ;

namespace tqx::sim {

namespace {

namespace usb = wire::usb;

constexpr unsigned kBus = 1;
constexpr unsigned kFirstAddress = 2;  // address 1 is the root hub's
constexpr unsigned kLastAddress = 127;
constexpr unsigned kUsbDeviceMajor = 189;
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr long kSpeedHigh = 3;  // enum usb_device_speed: USB_SPEED_HIGH
constexpr std::size_t kControlSetupLength = 8;

// How long the program has to end after SIGINT or SIGTERM was passed on.
constexpr auto kProgramGrace = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

// ---- Memory of the program -------------------------------------------------

// A resolved block of the program's memory; unreferenced when it goes.
class Resolved {
public:
    Resolved(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
        if (parent == nullptr || length == 0) return;
        GError* error = nullptr;
        data_ = umockdev_ioctl_data_resolve(parent, offset, length, &error);
        if (error != nullptr) g_error_free(error);
    }
    ~Resolved() {
        if (data_ != nullptr) g_object_unref(data_);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    UMockdevIoctlData* get() const { return data_; }
    std::uint8_t* bytes() const { return data_->data; }
    template <class T>
    T* as() const {
        return reinterpret_cast<T*>(data_->data);
    }

private:
    UMockdevIoctlData* data_ = nullptr;
};

// ---- Devices -----------------------------------------------------------------

struct Device {
    std::size_t cardIndex = 0;
    bool isCard = true;
    unsigned address = 0;
    std::string sysPath;  // as umockdev returned it
    std::string node;     // /dev/bus/usb/BBB/DDD
    int fifo = -1;
    UMockdevIoctlBase* handler = nullptr;
    std::unique_ptr<UsbCard> card;
    bool present = false;
};

void retainClient(void* client) { g_object_ref(client); }
void releaseClient(void* client) { g_object_unref(client); }
bool clientConnected(void* client) {
    return umockdev_ioctl_client_get_connected(static_cast<UMockdevIoctlClient*>(client)) != FALSE;
}

// One usbfs ioctl: the result and errno for the program.
struct Answer {
    long result = 0;
    int error = 0;
};
Answer fromStatus(int status) { return status == 0 ? Answer{0, 0} : Answer{-1, -status}; }
Answer failure(int error) { return Answer{-1, error}; }

template <class T>
Answer withArgument(UMockdevIoctlData* arg, auto&& use) {
    Resolved value(arg, 0, sizeof(T));
    if (!value) return failure(EFAULT);
    return use(*value.as<T>());
}

Answer submitUrb(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Resolved urbData(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) return failure(EFAULT);
    const usbdevfs_urb urb = *urbData.as<usbdevfs_urb>();
    if (urb.buffer_length < 0) return failure(EINVAL);
    const auto length = static_cast<std::size_t>(urb.buffer_length);
    const bool control = urb.type == USBDEVFS_URB_TYPE_CONTROL;
    if (!control && urb.type != USBDEVFS_URB_TYPE_BULK) return failure(EINVAL);
    if (control && length < kControlSetupLength) return failure(EINVAL);
    const bool in = (urb.endpoint & USB_DIR_IN) != 0;
    // What the card needs of the buffer now: the bytes to send, or a control
    // transfer's setup packet.
    const std::size_t needed = control ? kControlSetupLength : in ? 0 : length;
    Resolved buffer(urbData.get(), offsetof(usbdevfs_urb, buffer), needed);
    if (needed > 0 && !buffer) return failure(EFAULT);
    const std::uint64_t address = urbData.get()->client_addr;
    return fromStatus(device.card->submit(client, address, control ? 0 : urb.endpoint,
                                          needed > 0 ? buffer.bytes() : nullptr, length));
}

Answer reapUrb(Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UsbCompletion done;
    if (const int status = device.card->reap(client, done); status != 0) return failure(-status);
    // The program's pointer to the URB, then the URB, then its buffer.
    Resolved slot(arg, 0, sizeof(void*));
    if (!slot) return failure(EFAULT);
    std::memcpy(slot.bytes(), &done.urb, sizeof done.urb);
    Resolved urbData(slot.get(), 0, sizeof(usbdevfs_urb));
    if (!urbData) return failure(EFAULT);
    auto* urb = urbData.as<usbdevfs_urb>();
    urb->status = done.status;
    urb->actual_length = static_cast<int>(done.actualLength);
    const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    if (done.in && !done.data.empty()) {
        const std::size_t offset = control ? kControlSetupLength : 0;
        Resolved buffer(urbData.get(), offsetof(usbdevfs_urb, buffer), offset + done.data.size());
        if (!buffer) return failure(EFAULT);
        std::memcpy(buffer.bytes() + offset, done.data.data(), done.data.size());
    }
    return {};
}

Answer answerIoctl(Device& device, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UsbCard& card = *device.card;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // After an unplug only the transfers already completed can be reaped.
    if (card.unplugged() && request != USBDEVFS_REAPURBNDELAY) return failure(ENODEV);
    switch (request) {
        case USBDEVFS_SUBMITURB:
            return submitUrb(device, client, arg);
        case USBDEVFS_REAPURBNDELAY:
            return reapUrb(device, client, arg);
        case USBDEVFS_DISCARDURB: {
            // The argument is the URB's address itself.
            std::uint64_t urb = 0;
            std::memcpy(&urb, arg->data, sizeof urb);
            return fromStatus(card.discard(client, urb));
        }
        case USBDEVFS_GET_CAPABILITIES:
            return withArgument<std::uint32_t>(arg, [](std::uint32_t& caps) {
                caps = kCapabilities;
                return Answer{};
            });
        case USBDEVFS_CLAIMINTERFACE:
            return withArgument<unsigned>(arg, [&](unsigned& i) { return fromStatus(card.claim(client, i)); });
        case USBDEVFS_RELEASEINTERFACE:
            return withArgument<unsigned>(arg, [&](unsigned& i) { return fromStatus(card.release(client, i)); });
        case USBDEVFS_DISCONNECT_CLAIM:
            return withArgument<usbdevfs_disconnect_claim>(
                arg, [&](usbdevfs_disconnect_claim& c) { return fromStatus(card.claim(client, c.interface)); });
        case USBDEVFS_SETINTERFACE:
            return withArgument<usbdevfs_setinterface>(arg, [&](usbdevfs_setinterface& s) {
                return fromStatus(card.setInterface(client, s.interface, s.altsetting));
            });
        case USBDEVFS_SETCONFIGURATION:
            return withArgument<int>(arg, [](int& value) {
                return value == usb::kConfiguration || value == -1 ? Answer{} : failure(EINVAL);
            });
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            return failure(ENODATA);  // no kernel driver is bound to the interface
        case USBDEVFS_RESET:
            return fromStatus(card.reset());
        case USBDEVFS_CLEAR_HALT:
            return withArgument<unsigned>(arg, [](unsigned& endpoint) {
                const bool known = std::find(usb::kPipeEndpoint.begin(), usb::kPipeEndpoint.end(), endpoint) !=
                                   usb::kPipeEndpoint.end();
                return known ? Answer{} : failure(ENOENT);
            });
        case USBDEVFS_CONNECTINFO:
            return withArgument<usbdevfs_connectinfo>(arg, [&](usbdevfs_connectinfo& info) {
                info.devnum = device.address;
                info.slow = 0;
                return Answer{};
            });
        case USBDEVFS_GET_SPEED:
            return Answer{kSpeedHigh, 0};
        default:
            return failure(ENOTTY);
    }
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
    const Answer answer = answerIoctl(*static_cast<Device*>(userData), client);
    umockdev_ioctl_client_complete(client, answer.result, answer.error);
    return TRUE;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::string threeDigits(unsigned n) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", n);
    return text;
}

std::string hex4(std::uint16_t n) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", n);
    return text;
}

class Bus {
public:
    explicit Bus(const UsbBusOptions& options) : options_(options) {}
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool start(std::string& error) {
        testbed_ = umockdev_testbed_new();
        if (testbed_ == nullptr) {
            error = "cannot make a umockdev testbed";
            return false;
        }
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        root_ = root;
        g_free(root);
        for (std::size_t i = 0; i < options_.cards.size(); ++i)
            if (!plug(i, true, error)) return false;
        for (std::size_t i = 0; i < options_.foreign.size(); ++i)
            if (!plug(i, false, error)) return false;
        return true;
    }

    // The card leaves the bus: its transfers end, the program is told, and
    // the device disappears from sysfs and /dev.
    void unplug(std::size_t cardIndex) {
        Device* device = current(cardIndex);
        if (device == nullptr || !device->present) return;
        device->card->unplug();
        umockdev_testbed_uevent(testbed_, device->sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, device->sysPath.c_str());
        device->present = false;
    }

    // The card comes back, as a fresh device at a new address.
    bool replug(std::size_t cardIndex, std::string& error) {
        const Device* device = current(cardIndex);
        if (device != nullptr && device->present) return true;
        return plug(cardIndex, true, error);
    }

    // The first card (in card order) that is on the bus, or that is not.
    std::optional<std::size_t> firstCard(bool present) {
        for (std::size_t i = 0; i < options_.cards.size(); ++i) {
            const Device* device = current(i);
            if (device != nullptr && device->present == present) return i;
        }
        return std::nullopt;
    }

    // Removes the testbed's directory. The testbed itself stays: umockdev's
    // worker thread answers its nodes until the process ends and cannot be
    // stopped and joined from outside, so the testbed, the handlers it calls
    // and their cards live until then.
    void removeDirectory() {
        if (root_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        root_.clear();
    }

private:
    Device* current(std::size_t cardIndex) {
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
            if (it->isCard && it->cardIndex == cardIndex) return &*it;
        return nullptr;
    }

    bool plug(std::size_t index, bool isCard, std::string& error) {
        if (nextAddress_ > kLastAddress) {
            error = "no free address left on the bus";
            return false;
        }
        Device& device = devices_.emplace_back();
        device.isCard = isCard;
        device.cardIndex = index;
        device.address = nextAddress_++;
        const unsigned port = static_cast<unsigned>(isCard ? index + 1 : options_.cards.size() + index + 1);
        const std::string name = std::to_string(kBus) + "-" + std::to_string(port);
        device.node = "/dev/bus/usb/" + threeDigits(kBus) + "/" + threeDigits(device.address);
        const unsigned minor = (kBus - 1) * 128 + (device.address - 1);
        const usb::DeviceId id = isCard ? options_.cards[index].id : options_.foreign[index];

        if (isCard) {
            // The node is a FIFO that the card keeps its byte in (see
            // sim/usb_card.h), made before the device is announced.
            const std::string nodeFile = root_ + device.node;
            const std::string dir = nodeFile.substr(0, nodeFile.rfind('/'));
            if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || ::mkfifo(nodeFile.c_str(), 0644) != 0) {
                error = "cannot make the device node " + nodeFile + ": " + std::strerror(errno);
                return false;
            }
            device.fifo = ::open(nodeFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (device.fifo < 0 || ::fcntl(device.fifo, F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE))) < 0) {
                error = "cannot open the device node " + nodeFile + ": " + std::strerror(errno);
                return false;
            }
            const std::uint8_t byte = 1;
            if (::write(device.fifo, &byte, 1) != 1) {
                error = "cannot fill the device node " + nodeFile + ": " + std::strerror(errno);
                return false;
            }
            if (options_.cards[index].noAccess) ::chmod(nodeFile.c_str(), 0);
            device.card = std::make_unique<UsbCard>(options_.cards[index].card, id, options_.paced, device.fifo,
                                                    UsbClientHooks{retainClient, releaseClient, clientConnected});
            device.handler = umockdev_ioctl_base_new();
            g_signal_connect(device.handler, "handle-ioctl", G_CALLBACK(onIoctl), &device);
            GError* attachError = nullptr;
            if (!umockdev_testbed_attach_ioctl(testbed_, device.node.c_str(), device.handler, &attachError)) {
                error = "cannot attach to " + device.node + ": " +
                        (attachError != nullptr ? attachError->message : "unknown error");
                if (attachError != nullptr) g_error_free(attachError);
                return false;
            }
        }

        // The descriptors exist before the "add" uevent that announces the
        // device; a card's node too, so it is N: only for other devices.
        std::string text = "P: /devices/usb" + std::to_string(kBus) + "/" + name + "\n";
        if (!isCard) text += "N: " + device.node.substr(5) + "\n";
        text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        text += "E: DEVNAME=" + device.node + "\n";
        text += "E: BUSNUM=" + threeDigits(kBus) + "\nE: DEVNUM=" + threeDigits(device.address) + "\n";
        text += "E: PRODUCT=" + hex4(id.vendor) + "/" + hex4(id.product) + "/100\n";
        text += "A: busnum=" + std::to_string(kBus) + "\\n\n";
        text += "A: devnum=" + std::to_string(device.address) + "\\n\n";
        text += "A: speed=480\\n\n";
        text += "A: bConfigurationValue=" + std::to_string(usb::kConfiguration) + "\\n\n";
        text += "A: idVendor=" + hex4(id.vendor) + "\\n\n";
        text += "A: idProduct=" + hex4(id.product) + "\\n\n";
        text += "A: dev=" + std::to_string(kUsbDeviceMajor) + ":" + std::to_string(minor) + "\\n\n";
        text += "H: descriptors=" + hex(usbDescriptors(id)) + "\n";
        GError* addError = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &addError)) {
            error = "cannot add " + name + ": " + (addError != nullptr ? addError->message : "unknown error");
            if (addError != nullptr) g_error_free(addError);
            return false;
        }
        device.sysPath = "/sys/devices/usb" + std::to_string(kBus) + "/" + name;
        device.present = true;
        return true;
    }

    const UsbBusOptions options_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::list<Device> devices_;  // never moved: the handlers point into it
    unsigned nextAddress_ = kFirstAddress;
};

// "A:B" with B appended when the list does not hold it yet.
std::string withEntry(const char* list, const std::string& entry, char separator) {
    std::string text = list != nullptr ? list : "";
    if (text.find(entry) != std::string::npos) return text;
    if (!text.empty()) text += separator;
    return text + entry;
}

// The program's environment: the testbed (UMOCKDEV_DIR is set by now), the
// preload library after the caller's, and an AddressSanitizer runtime that
// accepts not being loaded first.
std::vector<std::string> programEnvironment(const std::string& programPreload) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("ASAN_OPTIONS=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("LD_PRELOAD=" + withEntry(programPreload.c_str(), kUmockdevPreload, ':'));
    env.push_back("ASAN_OPTIONS=" + withEntry(std::getenv("ASAN_OPTIONS"), "verify_asan_link_order=0", ':'));
    return env;
}

pid_t spawn(const std::vector<std::string>& program, const std::string& programPreload, bool dropOverride,
            std::string& error) {
    std::vector<std::string> args = program;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = programEnvironment(programPreload);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string noExec = "tqx5903 sim: cannot run the program " + program.front() + ": ";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (dropOverride) {
            // A node without access rights stops only a program that cannot
            // override them: take that power from a program run as root.
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        // Only calls that are safe after a fork in a threaded process: the
        // message's parts were made before it.
        const char* reason = ::strerrordesc_np(errno);
        if (reason == nullptr) reason = "unknown reason";
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, noExec.data(), noExec.size());
        ignored = ::write(STDERR_FILENO, reason, std::strlen(reason));
        ignored = ::write(STDERR_FILENO, "\n", 1);
        ::_exit(127);
    }
    return pid;
}

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 1;
}

// The signals the emulator waits for: the end asked of it, the program's
// end, and the program's own unplug (SIGUSR1) and replug (SIGUSR2).
sigset_t busSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    return signals;
}

// A moment at which a card leaves the bus or comes back.
struct PlugEvent {
    Clock::time_point at;
    std::size_t card;
    bool back;
};

// The times at which the cards leave and come back, earliest first.
std::vector<PlugEvent> plugSchedule(const UsbBusOptions& options, Clock::time_point started) {
    std::vector<PlugEvent> events;
    for (std::size_t i = 0; i < options.cards.size(); ++i) {
        const UsbCardOptions& c = options.cards[i];
        if (c.card.unplugAfterMs < 0) continue;
        const auto gone = started + std::chrono::milliseconds(c.card.unplugAfterMs);
        events.push_back({gone, i, false});
        if (c.replugAfterMs >= 0) events.push_back({gone + std::chrono::milliseconds(c.replugAfterMs), i, true});
    }
    std::sort(events.begin(), events.end(), [](const PlugEvent& a, const PlugEvent& b) { return a.at < b.at; });
    return events;
}

// Unplugs and replugs the cards whose time has come.
void runDueEvents(Bus& bus, std::vector<PlugEvent>& events, Clock::time_point now) {
    std::string error;
    while (!events.empty() && events.front().at <= now) {
        const PlugEvent e = events.front();
        events.erase(events.begin());
        if (!e.back) {
            bus.unplug(e.card);
        } else if (!bus.replug(e.card, error)) {
            std::fprintf(stderr, "tqx5903 sim: %s\n", error.c_str());
        }
    }
}

// Waits for one of `signals` until `until`, a second at the most; 0 when
// none came.
int waitForSignal(const sigset_t& signals, Clock::time_point until, Clock::time_point now, siginfo_t& info) {
    const auto wait = std::min<Clock::duration>(until - now, std::chrono::seconds(1));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max<Clock::duration>(wait, {})).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return sigtimedwait(&signals, &info, &timeout);
}

// Runs the bus's events and answers the signals until the program ends;
// returns its exit status. An end asked of the emulator is passed on to the
// program, which is killed when it has not ended kProgramGrace later.
int superviseProgram(Bus& bus, pid_t child, const sigset_t& signals, std::vector<PlugEvent> events) {
    bool ending = false;
    Clock::time_point killAt = Clock::time_point::max();
    for (;;) {
        const auto now = Clock::now();
        runDueEvents(bus, events, now);
        if (ending && now >= killAt) {
            ::kill(child, SIGKILL);
            killAt = Clock::time_point::max();
        }
        const auto until = std::min(killAt, events.empty() ? Clock::time_point::max() : events.front().at);
        siginfo_t info{};
        const int signal = waitForSignal(signals, until, now, info);
        if (signal == SIGINT || signal == SIGTERM) {
            // A Ctrl-C at the terminal reaches the program by itself (it is
            // in the same process group); a signal sent to the emulator
            // alone is passed on.
            if (info.si_code != SI_KERNEL) ::kill(child, signal);
            if (!ending) killAt = Clock::now() + kProgramGrace;
            ending = true;
        }
        // The program's own unplug and replug, at the moment it chooses.
        if (signal == SIGUSR1) {
            if (const auto card = bus.firstCard(true)) bus.unplug(*card);
        } else if (signal == SIGUSR2) {
            std::string error;
            if (const auto card = bus.firstCard(false); card && !bus.replug(*card, error))
                std::fprintf(stderr, "tqx5903 sim: %s\n", error.c_str());
        }
        int waitStatus = 0;
        const pid_t ended = ::waitpid(child, &waitStatus, WNOHANG);
        if (ended == child) return exitStatusOf(waitStatus);
    }
}

}  // namespace

// In a ThreadSanitizer build of the tool: glib, gio and umockdev are not
// instrumented, so their own synchronisation between umockdev's worker
// thread and the main thread is invisible, and the memory functions they
// call (free, memcpy, mutexes) would be reported as races. Only those calls
// are left out; every access of this program's own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libffi.so.8\n";
}

int runOnUsbBus(const UsbBusOptions& options, const std::vector<std::string>& program,
                const std::string& programPreload) {
    if (program.empty()) {
        std::fputs("tqx5903 sim: no program to run\n", stderr);
        return 1;
    }
    // Blocked before umockdev starts its thread, so that only the wait for
    // the program sees them.
    const sigset_t signals = busSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);

    // Never destroyed (see Bus::removeDirectory); one bus per process.
    static Bus* const kept = new Bus(options);
    Bus& bus = *kept;
    std::string error;
    if (!bus.start(error)) {
        std::fprintf(stderr, "tqx5903 sim: %s\n", error.c_str());
        bus.removeDirectory();
        return 1;
    }
    const bool dropOverride = std::any_of(options.cards.begin(), options.cards.end(),
                                          [](const UsbCardOptions& c) { return c.noAccess; });
    const pid_t child = spawn(program, programPreload, dropOverride, error);
    if (child < 0) {
        std::fprintf(stderr, "tqx5903 sim: %s\n", error.c_str());
        bus.removeDirectory();
        return 1;
    }

    const int status = superviseProgram(bus, child, signals, plugSchedule(options, Clock::now()));
    bus.removeDirectory();
    // An unplug or replug asked for just before the program ended may still
    // be pending: it has nothing left to act on, and must not end the
    // emulator by its default action when the mask is restored.
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace tqx::sim
