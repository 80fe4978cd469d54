/*
 * Writes output files so that readers never see half a file and no output replaces one of the
 * run's inputs or another run's output. OutputFile resolves the path (following links except in
 * Mode::New), refuses folders and protected inputs, then writes either in place (devices, FIFOs,
 * sockets, append mode) or into a ".part" file beside the target. That file is held under an
 * exclusive flock for the object's life. Commit renames the part over the target, CommitAsNew
 * links it under a free name, and Discard, called by the destructor, removes it. A part left by a
 * dead run is recovered before a new one is made.
 */
#include "output/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "output/read_files.h"

namespace fs = std::filesystem;

namespace weapon_detect {
namespace {

// Follows symbolic links, dangling ones too, to the file they name.
fs::path FollowLinks(const std::string& path) {
    // At most 40 hops. A relative link is resolved against the link's own folder: /out/log
    // pointing to ../data/log.jsonl gives /data/log.jsonl. A path that is not a link, existing or
    // not, ends the walk.
    fs::path current(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) return current;
        const fs::path next = fs::read_symlink(current, error);
        if (error) throw std::runtime_error("cannot follow the link " + path + ": " + error.message());
        current = next.is_absolute() ? next : (current.parent_path() / next).lexically_normal();
    }
    throw std::runtime_error("cannot follow the link " + path + ": too many levels of links");
}

// Puts the suffix before the extension: /data/log.jsonl with ".part" gives /data/log.part.jsonl.
fs::path WithSuffix(const fs::path& target, const std::string& suffix) {
    fs::path named(target);
    named.replace_filename(target.stem().string() + suffix + target.extension().string());
    return named;
}

// UTC time in a compact year-first form ending in Z, with no characters a file name cannot hold.
std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// A part file nobody holds was left by a run that died: keep what it holds under a name of
// its own. Throws when a run going on holds it.
void RecoverLeftover(const fs::path& part, const fs::path& target, const std::string& shown) {
    // O_NOFOLLOW refuses a link at the part path, and O_NONBLOCK keeps a FIFO there from blocking
    // the open.
    const int fd = ::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;  // no leftover
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // A live run holds its part under flock, so the non-blocking attempt fails only then; only a
    // regular file is tested.
    if (regular && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw OutputInUse("cannot write " + shown + ": another run is writing it (" + part.string() + ")");
    }
    // An empty leftover holds nothing worth keeping and is removed.
    if (regular && info.st_size == 0) {
        ::unlink(part.c_str());
    } else if (regular) {
        const std::string stamp = ".recovered-" + UtcStamp();
        fs::path kept = WithSuffix(target, stamp);
        // link never replaces an existing name and fails with EEXIST when it is taken, so names go
        // stamp, stamp-2, stamp-3, up to 1000 tries.
        for (int n = 2; ::link(part.c_str(), kept.c_str()) != 0; ++n) {
            if (errno != EEXIST || n > 1000) {
                ::close(fd);
                throw std::runtime_error("cannot keep the unfinished " + part.string() + ": " + SystemReason());
            }
            kept = WithSuffix(target, stamp + "-" + std::to_string(n));
        }
        ::unlink(part.c_str());
        std::fprintf(stderr, "weapon-detect: %s was left by a run that did not finish; kept as %s\n",
                     part.c_str(), kept.c_str());
    }
    ::close(fd);
}

}  // namespace

std::string SystemReason() { return std::strerror(errno); }

OutputFile::OutputFile(std::string path, Special special, Mode mode) : path_(std::move(path)) {
    // Mode::New neither follows links nor looks at status or the protected set.
    const fs::path target = mode == Mode::New ? fs::path(path_) : FollowLinks(path_);
    target_ = target.string();
    std::error_code error;
    const fs::file_status status = mode == Mode::New ? fs::file_status() : fs::status(target, error);
    if (fs::is_directory(status)) throw std::runtime_error("cannot write " + path_ + ": it is a folder");
    const std::string read = mode == Mode::New ? std::string() : ProtectedFiles().Match(target_);
    if (!read.empty()) {
        throw std::runtime_error("cannot write " + path_ + ": it is the input " + read +
                                 ", which this run reads and never writes");
    }
    // An existing non-regular target cannot be replaced by a rename, so it is written in place,
    // and only when Special allows it.
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        if (special == Special::Refuse) {
            throw std::runtime_error("cannot write " + path_ + ": it is a device, FIFO or socket, not a file");
        }
        inPlace_ = special_ = true;
        writePath_ = target_;
        return;
    }
    const fs::path part = WithSuffix(target, ".part");
    RecoverLeftover(part, target, path_);
    // Appending writes straight into the target and locks the target itself, so two runs appending
    // to one file exclude each other.
    if (mode == Mode::Append) {
        inPlace_ = true;
        writePath_ = target_;
        lock_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } else {
        writePath_ = part.string();
        // A new file's part is made exclusively: a run that made it between the look for a
        // leftover and here owns it.
        const int exclusive = mode == Mode::New ? O_EXCL : O_TRUNC;
        lock_ = ::open(writePath_.c_str(), O_WRONLY | O_CREAT | exclusive | O_CLOEXEC, 0666);
        if (lock_ < 0 && errno == EEXIST) throw OutputInUse("cannot write " + path_ + ": another run is writing it");
    }
    if (lock_ < 0) throw std::runtime_error("cannot write " + path_ + ": " + SystemReason());
    // The lock lasts until Release closes the descriptor; another run's RecoverLeftover or
    // constructor sees it and throws OutputInUse.
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        Release();
        throw OutputInUse("cannot write " + path_ + ": another run is writing it");
    }
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Release() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

// Runs once, guarded by done_. A file written in place is left as written; only a part file is
// removed.
void OutputFile::Discard() {
    if (done_) return;
    done_ = true;
    if (!inPlace_) {
        std::error_code ignored;
        fs::remove(writePath_, ignored);
    }
    Release();
}

// The rename replaces the target in one step, so readers see either the old file or the whole new
// one.
void OutputFile::Commit() {
    if (done_) return;
    if (!inPlace_) {
        // A file replaced keeps its mode and owner (a log readable by one group stays so).
        struct stat old {};
        if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            ::chmod(writePath_.c_str(), old.st_mode & 07777);
            if (::chown(writePath_.c_str(), old.st_uid, old.st_gid) != 0) {
                // Only the owner may give a file away; the mode is kept all the same.
            }
        }
        std::error_code error;
        fs::rename(writePath_, target_, error);
        if (error) throw std::runtime_error("cannot write " + path_ + ": " + error.message());
    }
    // done_ is set only after a successful rename, so a throw leaves the part for Discard to
    // remove.
    done_ = true;
    Release();
}

// Publishes the part under the target name or, when that is taken, name-2, name-3 and so on:
// /out/a.jpg taken gives /out/a-2.jpg. Discard then drops the part name and the lock.
std::string OutputFile::CommitAsNew() {
    if (done_ || inPlace_) throw std::logic_error("CommitAsNew needs an uncommitted part file");
    fs::path name(target_);
    for (int n = 2; ::link(writePath_.c_str(), name.c_str()) != 0; ++n) {
        if (errno != EEXIST || n > 100000) throw std::runtime_error("cannot write " + path_ + ": " + SystemReason());
        name = WithSuffix(target_, "-" + std::to_string(n));
    }
    Discard();
    return name.string();
}

namespace {
// errno from a failed fwrite is kept before fclose can change it; a failed close counts as a
// failed write.
void WriteBytes(const std::string& shown, const std::string& where, const std::vector<unsigned char>& bytes) {
    std::FILE* out = std::fopen(where.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + shown + ": " + SystemReason());
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const std::string reason = written ? std::string() : SystemReason();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        throw std::runtime_error("cannot write " + shown + ": " + (written ? SystemReason() : reason));
    }
}
}  // namespace

void WriteWholeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    OutputFile file(path, OutputFile::Special::Refuse);
    WriteBytes(path, file.writePath(), bytes);
    file.Commit();
}

std::string WriteNewFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    OutputFile file(path, OutputFile::Special::Refuse, OutputFile::Mode::New);
    WriteBytes(path, file.writePath(), bytes);
    return file.CommitAsNew();
}

// Keeps letters, digits, '-', '_' and any '.' but a leading one; anything else becomes '_', within
// the first 100 characters. Example: "../cam 1" gives "_._cam_1"; an empty id gives "camera".
std::string FileNameFor(const std::string& cameraId) {
    std::string name;
    for (const char c : cameraId.substr(0, 100)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || (c == '.' && !name.empty());
        name += keep ? c : '_';
    }
    return name.empty() ? "camera" : name;
}

// Example: folder "events", camera "gate 2", frame 150 gives "events/gate_2_150".
std::string EventFileStem(const std::string& folder, const std::string& cameraId, long long firstFrame) {
    return (fs::path(folder) / (FileNameFor(cameraId) + "_" + std::to_string(firstFrame))).string();
}

}  // namespace weapon_detect
