// flock-based named mutex and the local-socket activation request.
#include "app/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace postrix {
namespace {

// Both sides compare whole lines including the LF, so a request without its newline gets no
// answer.
constexpr QByteArrayView kRequest = "activate\n";
constexpr QByteArrayView kConfirmation = "ok\n";

// Closes the descriptor it still owns; release() hands it over without closing it.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// O_CLOEXEC keeps the descriptor out of programs this process executes.
int openLockFile(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// Spaces and slashes become underscores so the result is a single file name. The user id is
// appended so each user has their own lock and sockets; for example, "a b/c" with uid 1000 gives
// "a_b_c-1000".
std::string fileStem(const std::string& name)
{
    std::string stem = name;
    for (char& c : stem)
        if (c == ' ' || c == '/')
            c = '_';
    return stem + "-" + std::to_string(::getuid());
}

QString socketPattern(const std::string& base)
{
    // Keeps the part after the last slash and adds a pattern. For example, "/run/x-1000" gives
    // "x-1000.*.sock", which matches every copy's per-pid socket.
    return QString::fromStdString(std::string(base.substr(base.rfind('/') + 1)) + ".*.sock");
}

} // namespace

std::string SingleInstance::defaultFolder()
{
    // XDG_RUNTIME_DIR is used only when it is set, non-empty and existing; otherwise Qt's
    // temporary folder is used.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && QDir(runtime).exists())
        return runtime;
    return QDir::tempPath().toStdString();
}

SingleInstance::SingleInstance(std::string name, std::string folder) : base_(folder + "/" + fileStem(name))
{
    // Looking at the lock and joining it happen under a second, short-lived lock, so two
    // copies starting together cannot both find it free.
    const UniqueFd creation(openLockFile(base_ + ".guard"));
    // If the guard file cannot be opened, the check runs without it. The guard lock is released
    // when `creation` closes at the end of the constructor.
    if (creation.get() >= 0)
        ::flock(creation.get(), LOCK_EX);

    UniqueFd lock(openLockFile(base_ + ".lock"));
    // A lock file that cannot be opened counts as another copy running.
    if (lock.get() < 0) {
        anotherCopyRunning_ = true;
        return;
    }
    // The exclusive non-blocking attempt succeeds only when no copy holds the file. The lock is
    // then turned into a shared hold, so later copies fail the exclusive test but can still hold
    // it shared.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(lock.get(), LOCK_SH); // now held the way every other copy will hold it
    } else {
        // This copy also holds the file shared, so with restart the lock stays taken while any of
        // the copies runs.
        anotherCopyRunning_ = true;
        ::flock(lock.get(), LOCK_SH | LOCK_NB);
    }
    // The descriptor stays open for the object's lifetime; the destructor's close drops the hold.
    lockFd_ = lock.release();
}

SingleInstance::~SingleInstance()
{
    server_.reset(); // removes this copy's socket file
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

void SingleInstance::listen(std::function<void()> onActivate)
{
    onActivate_ = std::move(onActivate);
    // One socket per process, named base.pid.sock, so several copies can listen at once and the
    // asking side finds them all by pattern.
    const QString path = QString::fromStdString(base_ + "." + std::to_string(::getpid()) + ".sock");
    QLocalServer::removeServer(path); // left by an earlier process that had our pid
    server_ = std::make_unique<QLocalServer>();
    // Only the same user may connect.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Without a server this copy still runs but cannot be activated by another copy.
    if (!server_->listen(path)) {
        server_.reset();
        return;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        // Drains every pending connection; each peer deletes itself once it disconnects.
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                // Waits for a whole line; readyRead fires again when more bytes arrive.
                if (!peer->canReadLine())
                    return;
                // Anything but the exact request gets no confirmation, but the peer is
                // disconnected all the same.
                const bool activate = peer->readLine() == kRequest;
                if (activate) {
                    peer->write(kConfirmation.data(), kConfirmation.size());
                    peer->flush();
                }
                peer->disconnectFromServer();
                // The activation may run for long and turn the event loop, which can end
                // and free this peer; so it runs later, from the loop, once this handler
                // has let go of the peer.
                if (activate)
                    QMetaObject::invokeMethod(
                        server_.get(),
                        [this] {
                            if (onActivate_)
                                onActivate_();
                        },
                        Qt::QueuedConnection);
            });
        }
    });
}

bool SingleInstance::askRunningCopyToActivate(int timeoutMs) const
{
    const QString ownSocket = QString::fromStdString(base_ + "." + std::to_string(::getpid()) + ".sock");
    const QDir folder(QString::fromStdString(base_.substr(0, base_.rfind('/'))));
    for (const QString& entry : folder.entryList({socketPattern(base_)}, QDir::System | QDir::Files)) {
        const QString path = folder.filePath(entry);
        if (path == ownSocket)
            continue;
        QLocalSocket socket;
        socket.connectToServer(path);
        // Each wait is bounded by timeoutMs on its own, so with several sockets the call can take
        // several times the timeout.
        if (!socket.waitForConnected(timeoutMs)) {
            // A refused connection means nobody listens on the file any more; it is removed so
            // later scans skip it. A timeout leaves the file in place.
            if (socket.error() == QLocalSocket::ConnectionRefusedError)
                QLocalServer::removeServer(path); // its copy ended without cleaning up
            continue;
        }
        socket.write(kRequest.data(), kRequest.size());
        if (!socket.waitForBytesWritten(timeoutMs))
            continue;
        // Reads until a full line arrives or a wait runs out. readLine then returns whatever came,
        // which fails the comparison unless it is the confirmation.
        while (!socket.canReadLine() && socket.waitForReadyRead(timeoutMs)) {
        }
        // The first copy that confirms ends the search.
        if (socket.readLine() == kConfirmation)
            return true;
    }
    return false;
}

std::unique_ptr<SingleInstance> RunSingleInstanceGuard(const std::string& firstArgument, std::string folder)
{
    auto instance = std::make_unique<SingleInstance>(SingleInstance::kMutexName, std::move(folder));
    // The object is returned when no other copy holds the lock or restart was asked for. It must
    // stay alive for this copy to keep its hold.
    if (!instance->anotherCopyRunning() || firstArgument == "restart")
        return instance;
    // The answer is not used: this copy returns null whether or not a running copy confirmed.
    instance->askRunningCopyToActivate();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return nullptr;
}

} // namespace postrix
