/*
 * The configuration reader: each input is loaded as `-t` loads a file,
 * then as a reload of a running master, which then goes back to its own
 * configuration.  Both loads must give the same verdict, and going back
 * must always work.
 *
 * Inputs may name any path: they run in a mount namespace where every
 * file system but the scratch prefix and the fuzzer's own folders is
 * read-only and without devices; where no such namespace can be had,
 * inputs holding a '/' are skipped (no absolute path, no way up).  Every
 * socket stays in a network namespace of the target's own, with only its
 * loopback up, so listening sockets, syslog destinations and name lookups
 * reach nothing outside; where no namespace can be had, inputs naming http
 * or syslog are skipped instead.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include <dirent.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>


namespace {

const char   base_conf[] = "events { }\n";

std::string  prefix;            /* with its trailing slash */
std::string  conf_file;
std::string  error_log;
std::string  param = "pid halvo.pid;";   /* the built-in one is outside */
hlv_log_t    quiet_log;

/* stderr as it was at start: the fuzzer may point stderr at /dev/null */
FILE        *report = stderr;
hlv_cycle_t *running;


void
write_conf(const uint8_t *data, size_t size)
{
    FILE  *f = fopen(conf_file.c_str(), "w");

    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        fprintf(report, "%s: %s\n", conf_file.c_str(), strerror(errno));
        abort();
    }
}


/* what a load left behind must not decide the next input's verdict */
bool  keep_log;

int
remove_entry(const char *path, const struct stat *, int, struct FTW *ftw)
{
    if (ftw->level == 0 || (keep_log && prefix + "log" == path)) {
        return 0;
    }

    (void) remove(path);
    return 0;
}


void
empty_prefix(bool keep)
{
    keep_log = keep;
    (void) nftw(prefix.c_str(), remove_entry, 16,
                FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}


/* the prefix keeps a log folder, as the bundled configuration expects */
void
clean_prefix()
{
    empty_prefix(true);
}


/*
 * Under the read-only mounts the prefix is a mount point on a read-only
 * /tmp: it goes through a descriptor of /tmp taken before them.
 */
int          tmp_fd = -1;
std::string  prefix_name;


void
remove_prefix()
{
    empty_prefix(false);
    (void) umount2(prefix.c_str(), MNT_DETACH);
    (void) unlinkat(tmp_fd, prefix_name.c_str(), AT_REMOVEDIR);
}


/* without a namespace of its own, inputs that open sockets are skipped */
bool  isolated;

/* without a read-only file system, inputs that could name paths outside */
bool  sandboxed;


void
own_network()
{
    if (unshare(CLONE_NEWNET) == -1
        && unshare(CLONE_NEWUSER | CLONE_NEWNET) == -1)
    {
        perror("unshare() of the network namespace, inputs naming http or "
               "syslog are skipped");
        return;
    }

    isolated = true;

    struct ifreq  ifr;
    int           s = socket(AF_INET, SOCK_DGRAM, 0);

    hlv_memzero(&ifr, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");

    if (s == -1
        || ioctl(s, SIOCGIFFLAGS, &ifr) == -1
        || (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr)) == -1)
    {
        perror("bringing up the loopback");
        abort();
    }

    close(s);
}


/*
 * A mount namespace of the target's own where every file system is
 * read-only and without devices, but for the given folders (the prefix,
 * and where the fuzzer keeps its corpus and findings).  Then inputs may
 * name any path: nothing outside those folders can be written.
 */

std::string
unescape(const char *p)
{
    std::string  s;

    while (*p) {
        if (p[0] == '\\' && p[1] && p[2] && p[3]) {
            s += (char) strtol(std::string(p + 1, 3).c_str(), nullptr, 8);
            p += 4;

        } else {
            s += *p++;
        }
    }

    return s;
}


bool
remount_all(const std::vector<std::string> &writable)
{
    FILE  *f = fopen("/proc/self/mountinfo", "r");
    char   line[8192], point[4096];
    bool   ok = true;

    if (f == nullptr) {
        return false;
    }

    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) {
            continue;
        }

        std::string     mp = unescape(point);
        struct statvfs  sv;

        if (statvfs(mp.c_str(), &sv) == -1) {
            continue;
        }

        /* flags the mount has must be kept, or a remount may be refused */
        unsigned long  flags = MS_REMOUNT | MS_BIND | MS_NODEV | MS_NOSUID
                  | ((sv.f_flag & ST_NOEXEC) ? MS_NOEXEC : 0)
                  | ((sv.f_flag & ST_NOATIME) ? MS_NOATIME : 0)
                  | ((sv.f_flag & ST_NODIRATIME) ? MS_NODIRATIME : 0)
                  | ((sv.f_flag & ST_RELATIME) ? MS_RELATIME : 0);

        if (std::find(writable.begin(), writable.end(), mp) == writable.end()) {
            flags |= MS_RDONLY;
        }

        if (mount(nullptr, mp.c_str(), nullptr, flags, nullptr) == -1) {
            ok = false;
        }
    }

    fclose(f);
    return ok;
}


bool
own_filesystem(const std::vector<std::string> &writable)
{
    /* private first: nothing done here may reach the machine's mounts */
    if (unshare(CLONE_NEWNS) == -1
        || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
    {
        return false;
    }

    for (const auto &w : writable) {
        if (mount(w.c_str(), w.c_str(), nullptr, MS_BIND | MS_REC, nullptr)
            == -1)
        {
            return false;
        }
    }

    if (!remount_all(writable)) {
        return false;
    }

    /* proof: no file outside, no device, and the prefix still writable */
    std::string  outside = "/tmp/hlv_fuzz_conf_probe";
    int          fd = open(outside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);

    if (fd != -1) {
        close(fd);
        unlink(outside.c_str());
        return false;
    }

    fd = open("/dev/null", O_WRONLY);
    if (fd != -1) {
        close(fd);
        return false;
    }

    fd = open((prefix + "probe").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd == -1) {
        return false;
    }

    close(fd);
    unlink((prefix + "probe").c_str());
    return true;
}


/* the folders the fuzzer writes: its corpus, its findings, the prefix */
std::vector<std::string>
writable_folders(int argc, char **argv)
{
    std::vector<std::string>  w;
    char                      real[PATH_MAX];

    w.push_back(prefix.substr(0, prefix.size() - 1));

    if (getcwd(real, sizeof(real))) {
        w.push_back(real);
    }

    for (int i = 1; i < argc; i++) {
        std::string  a = argv[i];
        const char  *opt = "-artifact_prefix=";

        if (a.compare(0, strlen(opt), opt) == 0) {
            a = a.substr(strlen(opt));
            a = a.substr(0, a.rfind('/') == std::string::npos ? 0
                                                              : a.rfind('/'));
            if (a.empty()) {
                continue;
            }

        } else if (a[0] == '-') {
            continue;
        }

        struct stat  st;

        if (realpath(a.c_str(), real) && stat(real, &st) == 0
            && S_ISDIR(st.st_mode))
        {
            w.push_back(real);
        }
    }

    return w;
}


/* the bootstrap cycle main() makes for the first load */
hlv_cycle_t *
load_fresh(hlv_cycle_t *boot)
{
    hlv_memzero(boot, sizeof(hlv_cycle_t));
    boot->log = &quiet_log;
    boot->pool = hlv_create_pool(1024, &quiet_log);
    if (boot->pool == nullptr) {
        abort();
    }

    boot->prefix.data = (u_char *) prefix.c_str();
    boot->prefix.len = prefix.size();
    boot->conf_prefix = boot->prefix;
    boot->conf_file.data = (u_char *) conf_file.c_str();
    boot->conf_file.len = conf_file.size();
    boot->error_log.data = (u_char *) error_log.c_str();
    boot->error_log.len = error_log.size();
    boot->conf_param.data = (u_char *) param.data();
    boot->conf_param.len = param.size();

    hlv_cycle = boot;

    hlv_cycle_t  *cycle = hlv_init_cycle(boot);

    if (cycle == nullptr) {
        hlv_destroy_pool(boot->pool);
    }

    return cycle;
}


/* a tested cycle is not run: what it opened goes with it */
void
drop(hlv_cycle_t *cycle)
{
    for (hlv_list_part_t *part = &cycle->open_files.part; part;
         part = part->next)
    {
        auto  *file = static_cast<hlv_open_file_t *>(part->elts);

        for (hlv_uint_t i = 0; i < part->nelts; i++) {
            if (file[i].fd != HLV_INVALID_FILE && file[i].fd != hlv_stderr) {
                (void) hlv_close_file(file[i].fd);
            }
        }
    }

    for (hlv_list_part_t *part = &cycle->shared_memory.part; part;
         part = part->next)
    {
        auto  *zone = static_cast<hlv_shm_zone_t *>(part->elts);

        for (hlv_uint_t i = 0; i < part->nelts; i++) {
            if (zone[i].shm.addr) {
                hlv_shm_free(&zone[i].shm);
            }
        }
    }

    auto  *ls = hlv_array_elts<hlv_listening_t>(&cycle->listening);

    for (hlv_uint_t i = 0; i < cycle->listening.nelts; i++) {
        if (ls[i].fd != (hlv_socket_t) -1) {
            (void) hlv_close_socket(ls[i].fd);
        }
    }

    hlv_destroy_pool(cycle->pool);
}


std::vector<int>
open_descriptors()
{
    std::vector<int>  fds;
    DIR              *d = opendir("/proc/self/fd");

    if (d == nullptr) {
        abort();
    }

    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] != '.') {
            fds.push_back(atoi(de->d_name));
        }
    }

    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}


/*
 * -t exits after its load, and a failed one leaves the sockets it bound
 * to the exit: what the load opened goes, as at an exit.
 */
bool
test_load()
{
    hlv_cycle_t       boot;
    std::vector<int>  before = open_descriptors();

    hlv_test_config = 1;
    hlv_cycle_t  *cycle = load_fresh(&boot);
    hlv_test_config = 0;

    hlv_cycle = running;

    if (cycle) {
        drop(cycle);
    }

    for (int fd : open_descriptors()) {
        if (!std::binary_search(before.begin(), before.end(), fd)) {
            (void) close(fd);
        }
    }

    return cycle != nullptr;
}


/* the master drops the old cycle at once once a reload worked */
bool
reload()
{
    hlv_cycle_t  *cycle = hlv_init_cycle(running);

    if (cycle == nullptr) {
        return false;
    }

    running = cycle;
    hlv_cycle = cycle;
    return true;
}

}   /* namespace */


extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
    int  fd = dup(2);

    if (fd != -1) {
        report = fdopen(fd, "w");
    }

    own_network();

    char  tmpl[] = "/tmp/hlv_fuzz_conf_XXXXXX";

    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }

    prefix = std::string(tmpl) + "/";
    prefix_name = tmpl + strlen("/tmp/");
    tmp_fd = open("/tmp", O_RDONLY | O_DIRECTORY);

    if (mkdir((prefix + "log").c_str(), 0700) == -1) {
        abort();
    }

    atexit(remove_prefix);
    conf_file = prefix + "halvo.conf";
    error_log = prefix + "error.log";

    /* a load's messages go nowhere, at every level */
    static hlv_open_file_t  devnull;
    devnull.fd = open("/dev/null", O_WRONLY);
    quiet_log.file = &devnull;
    quiet_log.log_level = HLV_LOG_DEBUG;

    sandboxed = own_filesystem(writable_folders(*argc, *argv));

    if (!sandboxed) {
        fprintf(stderr, "no read-only mount namespace: inputs holding a "
                        "'/' are skipped\n");
    }

    hlv_strerror_init();
    hlv_time_init();
    hlv_regex_init();
    hlv_pid = getpid();
    hlv_max_sockets = -1;
    hlv_os_argv = *argv;
    hlv_os_environ = environ;

    if (hlv_os_init(&quiet_log) != HLV_OK
        || hlv_crc32_table_init() != HLV_OK
        || hlv_preinit_modules() != HLV_OK)
    {
        abort();
    }

    hlv_slab_sizes_init();

    /* the loads neither print their verdict nor take over stderr */
    hlv_quiet_mode = 1;
    hlv_use_stderr = 1;
    hlv_process = HLV_PROCESS_MASTER;

    write_conf((const uint8_t *) base_conf, sizeof(base_conf) - 1);

    hlv_cycle_t  boot;
    running = load_fresh(&boot);
    if (running == nullptr) {
        fprintf(stderr, "the base configuration does not load\n");
        abort();
    }

    hlv_cycle = running;
    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!sandboxed && memchr(data, '/', size) != nullptr) {
        return -1;
    }

    /* another program's libraries would run their own start-up code */
    if (memmem(data, size, "load_module", 11) != nullptr) {
        return -1;
    }

    if (!isolated
        && (memmem(data, size, "http", 4) != nullptr
            || memmem(data, size, "syslog", 6) != nullptr))
    {
        return -1;
    }

    clean_prefix();
    write_conf(data, size);

    bool  tested = test_load();
    bool  reloaded = reload();

    if (tested != reloaded) {
        fprintf(report, "-t says %s, a reload says %s; -t once more:\n",
                tested ? "ok" : "failed", reloaded ? "ok" : "failed");
        fflush(report);

        /* both loads once more, their messages shown this time */
        quiet_log.file->fd = fileno(report);
        (void) test_load();
        fprintf(report, "the reload once more:\n");
        fflush(report);
        running->log->file->fd = fileno(report);
        running->log->log_level = HLV_LOG_DEBUG;
        (void) reload();
        abort();
    }

    write_conf((const uint8_t *) base_conf, sizeof(base_conf) - 1);

    if (reloaded && !reload()) {
        fprintf(report, "the reload back to the base configuration failed\n");
        abort();
    }

    return 0;
}
