#include "updater/framework/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/fd.hpp"

namespace zuq::update_framework {

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archiveError(archive* a, std::string_view what) {
    const char* message = archive_error_string(a);
    return std::string(what) + ": " + (message ? message : "unknown archive error");
}

// The symbolic links written so far, by entry name, with their targets. A hard link to one of
// them is a second symbolic link with the same target at the hard link's own place.
using Links = std::map<std::filesystem::path, std::string>;

std::expected<void, std::string> checkEntry(archive_entry* entry, Links& links) {
    const char* name = archive_entry_pathname(entry);
    if (!name || !*name) {
        return std::unexpected("an archive entry without a readable name");
    }
    if (!isContainedPath(name)) {
        return std::unexpected(std::string("an archive entry outside the folder: ") + name);
    }
    const std::filesystem::path path = std::filesystem::path(name).lexically_normal();
    // A later entry of the same name replaces the earlier one.
    links.erase(path);
    if (const char* target = archive_entry_hardlink(entry)) {
        if (!isContainedPath(target)) {
            return std::unexpected(std::string("a hard link to outside the folder: ") + name);
        }
        const auto linked = links.find(std::filesystem::path(target).lexically_normal());
        if (linked != links.end()) {
            if (!linkStaysInside(path, linked->second)) {
                return std::unexpected(
                    std::string("a hard link to a symbolic link that leads outside: ") + name);
            }
            links.emplace(path, linked->second);
        }
        return {};
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            return {};
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(path, target)) {
                return std::unexpected(std::string("a symbolic link to outside the folder: ") +
                                       name);
            }
            links.emplace(path, target);
            return {};
        }
        default:
            return std::unexpected(std::string("an archive entry that is not a file, folder or "
                                               "link: ") +
                                   name);
    }
}

// Copies the entry's data to the disk writer block by block.
std::expected<void, std::string> copyData(archive* reader, archive* writer) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return {};
        }
        if (status < ARCHIVE_WARN) {
            return std::unexpected(archiveError(reader, "cannot read the archive"));
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
            return std::unexpected(archiveError(writer, "cannot write the archive's files"));
        }
    }
}

}  // namespace

bool isContainedPath(const std::filesystem::path& entry) {
    if (entry.empty() || entry.is_absolute() || entry.has_root_path()) {
        return false;
    }
    for (const auto& part : entry) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

bool linkStaysInside(const std::filesystem::path& entry, const std::filesystem::path& target) {
    if (target.empty() || target.is_absolute() || target.has_root_path() ||
        !isContainedPath(entry)) {
        return false;
    }
    // The link's own folder is a real one (nothing is written through a link), so climbing from it
    // is measured on the names. ".." is allowed only before the first other name: after a name that
    // may itself be a link, ".." could climb from wherever that link leads. The first name is the
    // application folder, which is what gets installed: a link may climb to it but not above it,
    // and a link beside it belongs to no application.
    int depth = -1;
    for (const auto& part : entry.parent_path()) {
        if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    if (depth < 0) {
        return false;
    }
    bool descended = false;
    for (const auto& part : target) {
        if (part == "..") {
            if (descended || --depth < 0) {
                return false;
            }
        } else if (part != "." && !part.empty()) {
            descended = true;
        }
    }
    return true;
}

std::expected<void, std::string> extractArchive(const std::filesystem::path& archivePath,
                                                const std::filesystem::path& staging,
                                                const std::atomic<bool>& cancel) {
    base::Fd input(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!input) {
        return std::unexpected("cannot open the archive: " + std::string(std::strerror(errno)));
    }
    base::Fd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder) {
        return std::unexpected("cannot open the staging folder: " +
                               std::string(std::strerror(errno)));
    }
    // This thread alone moves into the staging folder; the rest of the process keeps its own.
    if (::unshare(CLONE_FS) != 0 || ::fchdir(folder.get()) != 0) {
        return std::unexpected("cannot enter the staging folder: " +
                               std::string(std::strerror(errno)));
    }

    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        return std::unexpected("cannot make an archive reader");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_read_support_format_zip(reader.get());
    // No owners, ACLs, extended attributes or special mode bits; the checks above come first, and
    // libarchive's own refusals back them up.
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                          ARCHIVE_EXTRACT_NO_OVERWRITE);
    archive_write_disk_set_standard_lookup(writer.get());
    if (archive_read_open_fd(reader.get(), input.get(), 64 * 1024) != ARCHIVE_OK) {
        return std::unexpected(archiveError(reader.get(), "cannot read the archive"));
    }

    std::size_t entries = 0;
    Links links;
    for (;;) {
        if (cancel.load()) {
            return std::unexpected("cancelled");
        }
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            return std::unexpected(archiveError(reader.get(), "cannot read the archive"));
        }
        if (auto checked = checkEntry(entry, links); !checked) {
            return checked;
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            return std::unexpected(archiveError(writer.get(), "cannot write the archive's files"));
        }
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copyData(reader.get(), writer.get()); !copied) {
                return copied;
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            return std::unexpected(archiveError(writer.get(), "cannot write the archive's files"));
        }
        ++entries;
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        return std::unexpected(archiveError(writer.get(), "cannot write the archive's files"));
    }
    if (entries == 0) {
        return std::unexpected("the archive is empty");
    }
    return {};
}

std::expected<void, std::string> checkLinksBeneath(const std::filesystem::path& application) {
    base::Fd root(
        ::open(application.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!root) {
        return std::unexpected("cannot open the application folder: " +
                               std::string(std::strerror(errno)));
    }
    std::error_code error;
    const auto options = std::filesystem::directory_options::none;  // never enters a link
    for (std::filesystem::recursive_directory_iterator it(application, options, error), end;
         !error && it != end; it.increment(error)) {
        if (!it->is_symlink(error)) {
            continue;
        }
        const auto relative = it->path().lexically_relative(application);
        // The whole resolution, through every link it meets, must stay beneath the application
        // folder; the kernel refuses absolute targets and any climb above it with EXDEV.
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        base::Fd resolved(static_cast<int>(
            ::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how)));
        // A link to a name that does not exist leads nowhere, which is harmless: the names were
        // checked not to climb, and nothing is created in the installed application afterwards.
        if (!resolved && errno != ENOENT) {
            return std::unexpected("the symbolic link " + relative.string() +
                                   " does not stay inside the application: " +
                                   std::strerror(errno));
        }
    }
    if (error) {
        return std::unexpected("cannot read the application folder: " + error.message());
    }
    return {};
}

}  // namespace zuq::update_framework
