/*
 * Guards a location with a user name and password in the access phase. The handler evaluates the
 * realm, has the credentials parsed into headers_in, opens the password file and lets the check
 * routine scan it for the user and compare hashes. Missing credentials, an unknown user and a
 * wrong password end in the same function, which adds the challenge header and returns 401. The
 * handler owns the file and a stack buffer for the file's data; a hash that was found may point
 * into that buffer, so it is wiped only after the check has returned.
 */
#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * HTTP Basic authentication against a password file, read afresh for every
 * request that needs it. Lines are "user:hash[:ignored]"; the hash names
 * its scheme as the password hashing does.
 */

#define HLV_HTTP_AUTH_BUF_SIZE  2048


typedef struct {
    // Unset means that the directive was not given at this level and is to be inherited; the merge
    // replaces it, so that requests see a value or null.
    hlv_http_complex_value_t  *realm = HLV_CONF_UNSET_PTR;     /* null: off */
    hlv_http_complex_value_t  *user_file = HLV_CONF_UNSET_PTR; /* null: off */
} hlv_http_auth_basic_loc_conf_t;


static hlv_int_t hlv_http_auth_basic_handler(hlv_http_request_t *r);
static hlv_int_t hlv_http_auth_basic_crypt_handler(hlv_http_request_t *r,
    hlv_str_t *passwd, hlv_str_t *realm);
static hlv_int_t hlv_http_auth_basic_set_realm(hlv_http_request_t *r,
    hlv_str_t *realm);
static void *hlv_http_auth_basic_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_auth_basic_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);
static hlv_int_t hlv_http_auth_basic_init(hlv_conf_t *cf);
static char *hlv_http_auth_basic_user_file(hlv_conf_t *cf, hlv_command_t *cmd,
    void *conf);


static hlv_command_t  hlv_http_auth_basic_commands[] = {

    { .name = hlv_string("auth_basic"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LMT_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_set_complex_value_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_auth_basic_loc_conf_t, realm) },

    { .name = hlv_string("auth_basic_user_file"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_HTTP_LMT_CONF|HLV_CONF_TAKE1,
      .set = hlv_http_auth_basic_user_file,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_auth_basic_loc_conf_t, user_file) },

      hlv_null_command
};


static hlv_http_module_t  hlv_http_auth_basic_module_ctx = {
    .postconfiguration = hlv_http_auth_basic_init,
    .create_loc_conf = hlv_http_auth_basic_create_loc_conf,
    .merge_loc_conf = hlv_http_auth_basic_merge_loc_conf,
};


hlv_module_t  hlv_http_auth_basic_module = {
    .ctx = &hlv_http_auth_basic_module_ctx,
    .commands = hlv_http_auth_basic_commands,
    .type = HLV_HTTP_MODULE,
};


/*
 * The stored hash of the first line for user, or of the first line of any
 * user when user is null; HLV_DECLINED when there is none. The hash is
 * NUL-terminated, in buf or in the request pool.
 */
static hlv_int_t
hlv_http_auth_basic_scan(hlv_http_request_t *r, hlv_file_t *file, u_char *buf,
    const hlv_str_t *user, hlv_str_t *passwd)
{
    // The scanner matches a name, collects a hash or drops the rest of a line. The state and the
    // login counter outlive a read, so a line may be split between two buffers at an arbitrary
    // byte.
    enum { sw_login, sw_passwd, sw_skip }  state;

    off_t       offset;
    size_t      i, left, login, end;
    ssize_t     n;
    u_char     *pw, ch, want;

    state = sw_login;
    offset = 0;
    left = 0;
    login = 0;
    pw = NULL;

    for (;;) {
        // Reads behind the left bytes carried over from the last round, which are the beginning of
        // an unfinished hash.
        n = hlv_read_file(file, buf + left, HLV_HTTP_AUTH_BUF_SIZE - left,
                          offset);

        if (n == HLV_ERROR) {
            return HLV_ERROR;
        }

        if (n == 0) {
            break;
        }

        end = left + n;

        for (i = left; i < end; i++) {
            ch = buf[i];

            switch (state) {

            case sw_login:
                // Only at the start of a line do "#" and CR drop the line, and LF there is an
                // empty line. A user name beginning with "#" therefore never matches.
                if (login == 0) {

                    if (ch == '#' || ch == CR) {
                        state = sw_skip;
                        break;
                    }

                    if (ch == LF) {
                        break;
                    }
                }

                if (user == NULL) {
                    /* any name: the line's own colon ends it */
                    if (ch == LF) {
                        login = 0;

                    } else if (ch == ':') {
                        pw = &buf[i + 1];
                        state = sw_passwd;

                    } else {
                        login++;
                    }

                    break;
                }

                // The colon is matched as one more byte after the name. For "bob" the wanted bytes
                // are b, o, b and then ":", so "bobby:" fails on its fourth byte and a mere prefix
                // is not taken for the user.
                want = (login < user->len) ? user->data[login] : ':';

                if (ch != want) {
                    state = sw_skip;
                    break;
                }

                // Compared before the increment, so this holds only when the byte just matched was
                // the colon.
                if (login++ == user->len) {
                    pw = &buf[i + 1];
                    state = sw_passwd;
                }

                break;

            case sw_passwd:
                // The terminator is overwritten in place to give the C string that hlv_crypt()
                // reads. The result lies in buf and lasts only until the next scan reads into it.
                if (ch == LF || ch == CR || ch == ':') {
                    buf[i] = '\0';
                    passwd->len = &buf[i] - pw;
                    passwd->data = pw;
                    return HLV_OK;
                }

                break;

            case sw_skip:
                if (ch == LF) {
                    state = sw_login;
                    login = 0;
                }

                break;
            }
        }

        // The buffer ended inside a hash, so its beginning moves to the front. With 2048 bytes
        // read and the hash starting at 2040, left becomes 8 and the next read puts up to 2040
        // bytes behind them.
        if (state == sw_passwd) {
            left = end - (pw - buf);
            hlv_memmove(buf, pw, left);
            pw = buf;

        } else {
            // The other states keep no pointer into the buffer; state and login hold what they
            // need.
            left = 0;
        }

        // Advances by what was read, not by what was kept: the carried bytes are in memory
        // already.
        offset += n;
    }

    // Ending in sw_passwd means that the last line has no line end. Its hash is whole and lies at
    // the front of buf, but the buffer may have no room for the NUL, hence the copy.
    if (state != sw_passwd) {
        return HLV_DECLINED;
    }

    passwd->len = left;
    passwd->data = hlv_pnalloc_type<u_char>(r->pool, left + 1);
    if (passwd->data == NULL) {
        return HLV_ERROR;
    }

    *hlv_cpymem(passwd->data, pw, left) = '\0';

    return HLV_OK;
}


/* equal or not in a time that does not tell where they differ */
static bool
hlv_http_auth_basic_equal(const u_char *a, const u_char *b, size_t len)
{
    size_t          i;
    // Volatile keeps the compiler from ending the loop at the first difference. Each differing bit
    // stays set: 0x41 against 0x43 leaves 0x02 in diff, whatever follows.
    volatile u_char  diff = 0;

    for (i = 0; i < len; i++) {
        diff = diff | (a[i] ^ b[i]);
    }

    return diff == 0;
}


static hlv_int_t
hlv_http_auth_basic_check(hlv_http_request_t *r, hlv_file_t *file,
    u_char *buf, hlv_str_t *realm)
{
    hlv_int_t   rc;
    hlv_str_t   passwd;
    u_char     *encrypted;

    // Returns HLV_OK only through hlv_http_auth_basic_crypt_handler(); the other ways out are 401
    // and 500.
    rc = hlv_http_auth_basic_scan(r, file, buf, &r->headers_in.user, &passwd);

    if (rc == HLV_OK) {
        return hlv_http_auth_basic_crypt_handler(r, &passwd, realm);
    }

    if (rc == HLV_ERROR) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    /*
     * An unknown user costs what a known one does: the password is hashed
     * the way the file's first entry was, and the result is thrown away.
     */

    rc = hlv_http_auth_basic_scan(r, file, buf, NULL, &passwd);

    // HLV_DECLINED here means a file without an entry: there is no hash to imitate, and the
    // request goes on to the 401.
    if (rc == HLV_ERROR
        || (rc == HLV_OK
            && hlv_crypt(r->pool, r->headers_in.passwd.data, passwd.data,
                         &encrypted)
               != HLV_OK))
    {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "user \"%V\" was not found in \"%s\"",
                  &r->headers_in.user, file->name.data);

    // The computed hash was never compared, so an unknown user is refused even with the password
    // of the first entry.
    return hlv_http_auth_basic_set_realm(r, realm);
}


static hlv_int_t
hlv_http_auth_basic_handler(hlv_http_request_t *r)
{
    hlv_int_t                        rc;
    hlv_str_t                        realm, user_file;
    hlv_err_t                        err;
    hlv_file_t                       file;
    u_char                           buf[HLV_HTTP_AUTH_BUF_SIZE];
    hlv_http_auth_basic_loc_conf_t  *alcf;

    alcf = hlv_http_get_module_loc_conf<hlv_http_auth_basic_loc_conf_t>(
               r, hlv_http_auth_basic_module);

    // Both directives are needed; HLV_DECLINED expresses no opinion and leaves access to the other
    // handlers.
    if (alcf->realm == NULL || alcf->user_file == NULL) {
        return HLV_DECLINED;
    }

    if (hlv_http_complex_value(r, alcf->realm, &realm) != HLV_OK) {
        return HLV_ERROR;
    }

    // Tested after evaluation, so a variable can switch the check off for single requests. The
    // match is exact and case-sensitive.
    if (realm.len == 3 && hlv_strncmp(realm.data, "off", 3) == 0) {
        return HLV_DECLINED;
    }

    // Has to come before the check, which takes user and passwd from headers_in.
    rc = hlv_http_auth_basic_user(r);

    if (rc == HLV_DECLINED) {

        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "no user/password was provided for basic authentication");

        return hlv_http_auth_basic_set_realm(r, &realm);
    }

    if (rc == HLV_ERROR) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_http_complex_value(r, alcf->user_file, &user_file) != HLV_OK) {
        return HLV_ERROR;
    }

    hlv_memzero(&file, sizeof(hlv_file_t));

    file.fd = hlv_open_file(user_file.data, HLV_FILE_RDONLY, HLV_FILE_OPEN, 0);

    if (file.fd == HLV_INVALID_FILE) {
        // Saved at once, as logging may change errno. A missing file gives 403, other failures
        // 500.
        err = hlv_errno;

        if (err == HLV_ENOENT) {
            hlv_log_error(HLV_LOG_ERR, r->connection->log, err,
                          hlv_open_file_n " \"%s\" failed", user_file.data);

            return HLV_HTTP_FORBIDDEN;
        }

        hlv_log_error(HLV_LOG_CRIT, r->connection->log, err,
                      hlv_open_file_n " \"%s\" failed", user_file.data);

        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    file.name = user_file;
    file.log = r->connection->log;

    // The result is kept and not returned here, so that the file is closed and the buffer wiped
    // whatever the outcome. A failed close is logged and does not alter the answer.
    rc = hlv_http_auth_basic_check(r, &file, buf, &realm);

    if (hlv_close_file(file.fd) == HLV_FILE_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, hlv_errno,
                      hlv_close_file_n " \"%s\" failed", user_file.data);
    }

    /* no stored hash stays behind on the stack */
    hlv_explicit_memzero(buf, HLV_HTTP_AUTH_BUF_SIZE);

    return rc;
}


static hlv_int_t
hlv_http_auth_basic_crypt_handler(hlv_http_request_t *r, hlv_str_t *passwd,
    hlv_str_t *realm)
{
    hlv_int_t   rc;
    u_char     *encrypted;

    // The stored hash serves as the setting: it names the scheme and salt with which the given
    // password is hashed.
    rc = hlv_crypt(r->pool, r->headers_in.passwd.data, passwd->data,
                   &encrypted);

    if (rc != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The lengths are compared first, because the comparison reads passwd->len bytes from both
    // sides.
    if (hlv_strlen(encrypted) == passwd->len
        && hlv_http_auth_basic_equal(encrypted, passwd->data, passwd->len))
    {
        return HLV_OK;
    }

    hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                  "user \"%V\": password mismatch", &r->headers_in.user);

    return hlv_http_auth_basic_set_realm(r, realm);
}


static hlv_int_t
hlv_http_auth_basic_set_realm(hlv_http_request_t *r, hlv_str_t *realm)
{
    size_t            len;
    u_char           *basic, *p;
    hlv_table_elt_t  *h;

    h = hlv_list_push_type<hlv_table_elt_t>(&r->headers_out.headers);
    if (h == NULL) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // For the realm "Area" this is 14 + 4 = 18: 13 bytes up to the opening quote, 4 of realm and
    // the closing quote. The value is sent by length and gets no NUL.
    len = sizeof("Basic realm=\"\"") - 1 + realm->len;

    basic = hlv_pnalloc_type<u_char>(r->pool, len);
    if (basic == NULL) {
        // The element is already in the header list and cannot be taken back; a zero hash makes
        // the output skip it.
        h->hash = 0;
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    p = hlv_cpymem(basic, "Basic realm=\"", sizeof("Basic realm=\"") - 1);
    p = hlv_cpymem(p, realm->data, realm->len);
    *p = '"';

    h->hash = 1;
    h->next = NULL;
    hlv_str_set(&h->key, "WWW-Authenticate");
    h->value.data = basic;
    h->value.len = len;

    r->headers_out.www_authenticate = h;

    return HLV_HTTP_UNAUTHORIZED;
}


static void *
hlv_http_auth_basic_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_auth_basic_loc_conf_t>(cf->pool);
}


static char *
hlv_http_auth_basic_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_auth_basic_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_auth_basic_loc_conf_t *>(child);

    (void) cf;

    // Null after the merge means that no level gave the directive, which the handler takes as off.
    hlv_conf_merge_ptr_value(conf->realm, prev->realm, NULL);
    hlv_conf_merge_ptr_value(conf->user_file, prev->user_file, NULL);

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_auth_basic_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_ACCESS_PHASE,
                                      hlv_http_auth_basic_handler);
}


static char *
hlv_http_auth_basic_user_file(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    auto  *alcf = static_cast<hlv_http_auth_basic_loc_conf_t *>(conf);

    hlv_str_t                         *value;
    hlv_http_compile_complex_value_t   ccv;

    (void) cmd;

    // Works because the field starts as unset and is filled just below, so a second directive in
    // the same block is refused.
    if (alcf->user_file != HLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    alcf->user_file = hlv_palloc_init<hlv_http_complex_value_t>(cf->pool);
    if (alcf->user_file == NULL) {
        return HLV_CONF_ERROR;
    }

    value = hlv_array_elts<hlv_str_t>(cf->args);

    ccv.cf = cf;
    // The first argument is the directive's own name; HLV_CONF_TAKE1 ensures that the second
    // exists.
    ccv.value = &value[1];
    ccv.complex_value = alcf->user_file;
    // Asks for a closing NUL, which hlv_open_file() and the "%s" in the log messages need;
    // conf_prefix has a relative path resolved against the configuration directory.
    ccv.zero = 1;
    ccv.conf_prefix = 1;

    if (hlv_http_compile_complex_value(&ccv) != HLV_OK) {
        return HLV_CONF_ERROR;
    }

    return HLV_CONF_OK;
}
