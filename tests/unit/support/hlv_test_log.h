#ifndef HLV_TEST_LOG_H_INCLUDED_
#define HLV_TEST_LOG_H_INCLUDED_

/*
 * A log whose every line is kept in `text`, and the start-up steps the
 * error log needs (error texts and the time cache), done once.
 */

#include <hlv_config.h>
#include <hlv_core.h>

#include <gtest/gtest.h>

#include <string>

static inline void
hlv_test_log_writer(hlv_log_t *log, hlv_uint_t, u_char *buf, size_t len)
{
    ((std::string *) log->wdata)->append((char *) buf, len);
}

struct hlv_test_log {
    hlv_log_t    log{};
    std::string  text;

    hlv_test_log()
    {
        static bool  started;

        if (!started) {
            EXPECT_EQ(hlv_strerror_init(), HLV_OK);
            hlv_time_init();
            started = true;
        }

        hlv_time_update();
        hlv_use_stderr = 0;

        log.log_level = HLV_LOG_DEBUG;
        log.writer = hlv_test_log_writer;
        log.wdata = &text;
    }

    hlv_test_log(const hlv_test_log &) = delete;
};

#endif /* HLV_TEST_LOG_H_INCLUDED_ */
