/*
 * The configuration reader: each input is loaded as `-t` loads a file,
 * then as a reload of a running master, which then goes back to its own
 * configuration.  Both loads must give the same verdict, and going back
 * must always work.
 *
 * Every file an input can name stays in a scratch prefix: inputs holding
 * a '/' are skipped (no absolute path, no way up).  Every socket stays in
 * a network namespace of the target's own, with only its loopback up, so
 * listening sockets, syslog destinations and name lookups reach nothing
 * outside; where no namespace can be had, inputs naming http or syslog
 * are skipped instead.
 */

#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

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
hlv_cycle_t *running;


void
write_conf(const uint8_t *data, size_t size)
{
    FILE  *f = fopen(conf_file.c_str(), "w");

    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror(conf_file.c_str());
        abort();
    }
}


/* what a load left behind must not decide the next input's verdict */
void
clean_prefix()
{
    DIR  *d = opendir(prefix.c_str());

    if (d == nullptr) {
        abort();
    }

    while (struct dirent *de = readdir(d)) {
        if (de->d_type != DT_DIR) {
            (void) unlink((prefix + de->d_name).c_str());
        }
    }

    closedir(d);
}


void
remove_prefix()
{
    clean_prefix();
    (void) rmdir(prefix.c_str());
}


/* without a namespace of its own, inputs that open sockets are skipped */
bool  isolated;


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


bool
test_load()
{
    hlv_cycle_t  boot;

    hlv_test_config = 1;
    hlv_cycle_t  *cycle = load_fresh(&boot);
    hlv_test_config = 0;

    hlv_cycle = running;

    if (cycle == nullptr) {
        return false;
    }

    drop(cycle);
    return true;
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
    (void) argc;

    own_network();

    char  tmpl[] = "/tmp/hlv_fuzz_conf_XXXXXX";

    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }

    prefix = std::string(tmpl) + "/";
    atexit(remove_prefix);
    conf_file = prefix + "halvo.conf";
    error_log = prefix + "error.log";

    /* a load's messages go nowhere, at every level */
    static hlv_open_file_t  devnull;
    devnull.fd = open("/dev/null", O_WRONLY);
    quiet_log.file = &devnull;
    quiet_log.log_level = HLV_LOG_DEBUG;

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
    if (memchr(data, '/', size) != nullptr) {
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
        fprintf(stderr, "-t says %s, a reload says %s\n",
                tested ? "ok" : "failed", reloaded ? "ok" : "failed");
        abort();
    }

    write_conf((const uint8_t *) base_conf, sizeof(base_conf) - 1);

    if (reloaded && !reload()) {
        fprintf(stderr, "the reload back to the base configuration failed\n");
        abort();
    }

    return 0;
}
