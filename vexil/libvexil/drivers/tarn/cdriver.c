/* See cdriver.h. Every library call follows one frame: look the symbol up,
 * log the input, call, log the status as unsigned hex. The function pointers
 * are globals named like the library symbols and overwritten on each lookup. */
#define _POSIX_C_SOURCE 200809L
#include "cdriver.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Opened in append mode by cdriver_init; every log_line call writes here once it is open. */
#define LOG_PATH "/var/log/harbela/vexil.log"
/* Found through the dynamic loader's search path by dlopen in cdriver_init. */
#define LIB_NAME "libtarnlink.so"
/* The library's "busy, ask again" status for the DHCP configuration. */
#define STATUS_RETRY (-4110)
/* Total Get_dhcpserver_conf calls, the first included: one call plus at most five more while the
   status stays STATUS_RETRY. */
#define DHCPD_MAX_CALLS 6

/* Both handles are shared by every wrapper below and stay NULL until cdriver_init; cdriver_exit
   sets them back to NULL, so a second cdriver_exit does nothing. */
FILE* logfile = NULL;
void* dlhandle = NULL;

/* Each pointer is set by LOOKUP right before its single call, so between calls it holds whatever
   the last lookup stored. */
int (*New_bridge_config_wrapper)(char*, char*, int);
int (*AUTO_Get_bridge_config_wrapper)(int, char*, int);
int (*Set_bridge_config_by_ifname_wrapper)(char*, char*, int);
int (*Setup_by_config)(char*);
int (*Del_bridge_config)(int);
int (*Get_dhcpserver_conf)(char*, int);
int (*Add_dhcpserver)(int, char*);
int (*Edit_dhcpserver)(int, char*);
int (*Get_ethernet_config_wrapper)(int, char*, int);
int (*Get_bonding_config_wrapper)(int, char*, int);
int (*Get_iface_status)(int, char*, int);

/* Writes one stamped line; fmt must carry its own trailing newline. Before cdriver_init or after
   cdriver_exit the line is silently dropped. */
__attribute__((format(printf, 1, 2))) static void log_line(const char* fmt, ...) {
    if (logfile == NULL) return;
    /* Nineteen characters of "YYYY/MM/DD hh:mm:ss" plus the terminating NUL. */
    char stamp[20];
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    fprintf(logfile, "%s [vexil-cdriver] ", stamp);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(logfile, fmt, ap);
    va_end(ap);
    /* Flushed per line so the file keeps time order with the other writers. */
    fflush(logfile);
}

/* Looks `name` up afresh; on failure logs the loader's text and exits 1. */
static void* lookup(const char* name) {
    /* Clears any earlier loader error so that a non-NULL dlerror afterwards belongs to this dlsym;
       a NULL sym alone cannot tell a failure from a symbol whose value is NULL. */
    dlerror();
    void* sym = dlsym(dlhandle, name);
    const char* err = dlerror();
    if (err != NULL) {
        log_line("%s\n", err);
        exit(1);
    }
    return sym;
}

/* Stores the void* from dlsym through the pointer's own address, the POSIX idiom for filling a
   function pointer without converting void* to a function type. */
#define LOOKUP(fn) (*(void**)&(fn) = lookup(#fn))

/* Zero-filled so a call that writes nothing still leaves an empty, terminated string; the caller
   owns the buffer and frees it. */
static char* new_buffer(void) {
    char* buf = calloc(CDRIVER_BUF_SIZE, 1);
    if (buf == NULL) {
        log_line("out of memory\n");
        exit(1);
    }
    return buf;
}

/* The status is printed as unsigned, so STATUS_RETRY (-4110) appears as 0xffffeff2 with a 32-bit
   int. */
static void log_status(const char* fn, int status) {
    log_line("[%s] return code=0x%x\n", fn, (unsigned)status);
}

void cdriver_init(void) {
    logfile = fopen(LOG_PATH, "a");
    if (logfile == NULL) {
        fputs("open logging file " LOG_PATH " failed!\n", stderr);
        exit(1);
    }
    /* RTLD_LAZY defers binding of the library's own references until first use; a failure is
       logged to the file just opened before exiting. */
    dlhandle = dlopen(LIB_NAME, RTLD_LAZY);
    if (dlhandle == NULL) {
        log_line("%s\n", dlerror());
        exit(1);
    }
}

void cdriver_exit(void) {
    if (dlhandle != NULL) {
        dlclose(dlhandle);
        dlhandle = NULL;
    }
    if (logfile != NULL) {
        fclose(logfile);
        logfile = NULL;
    }
}

/* Returns only the filled buffer; the library status is logged but not handed back to the caller. */
char* new_bridge(char* name) {
    LOOKUP(New_bridge_config_wrapper);
    char* buf = new_buffer();
    log_line("[New_bridge_config_wrapper] input=%s\n", name);
    int status = New_bridge_config_wrapper(name, buf, CDRIVER_BUF_SIZE);
    log_status("New_bridge_config_wrapper", status);
    return buf;
}

char* get_bridge_conf(int index) {
    LOOKUP(AUTO_Get_bridge_config_wrapper);
    char* buf = new_buffer();
    log_line("[AUTO_Get_bridge_config_wrapper] input=%d\n", index);
    int status = AUTO_Get_bridge_config_wrapper(index, buf, CDRIVER_BUF_SIZE);
    log_status("AUTO_Get_bridge_config_wrapper", status);
    return buf;
}

/* Unlike the buffer getters, this returns the library status; len is passed through unchanged. */
int set_bridge_conf(char* name, char* conf, int len) {
    LOOKUP(Set_bridge_config_by_ifname_wrapper);
    log_line("[Set_bridge_config_by_ifname_wrapper] input=%s, %s\n", name, conf);
    int status = Set_bridge_config_by_ifname_wrapper(name, conf, len);
    log_status("Set_bridge_config_by_ifname_wrapper", status);
    return status;
}

int set_bridge_up(char* name) {
    LOOKUP(Setup_by_config);
    log_line("[Setup_by_config] input=%s\n", name);
    int status = Setup_by_config(name);
    log_status("Setup_by_config", status);
    return status;
}

int delete_bridge(int index) {
    LOOKUP(Del_bridge_config);
    log_line("[Del_bridge_config] input=%d\n", index);
    int status = Del_bridge_config(index);
    log_status("Del_bridge_config", status);
    return status;
}

/* No input line is logged because the library call takes none. */
char* get_dhcpd_conf(void) {
    LOOKUP(Get_dhcpserver_conf);
    char* buf = new_buffer();
    int status = Get_dhcpserver_conf(buf, CDRIVER_BUF_SIZE);
    log_status("Get_dhcpserver_conf", status);
    /* Example: statuses -4110, -4110, 0 make three calls and keep the third answer; six -4110
       answers in a row end the loop with calls == 6. */
    for (int calls = 1; status == STATUS_RETRY && calls < DHCPD_MAX_CALLS; calls++) {
        status = Get_dhcpserver_conf(buf, CDRIVER_BUF_SIZE);
        log_status("Get_dhcpserver_conf", status);
    }
    /* Still busy: whatever half-text the library left must not be used. */
    if (status == STATUS_RETRY) memset(buf, 0, CDRIVER_BUF_SIZE);
    return buf;
}

/* conf is the JSON text stored for the interface index and is logged in full. */
int create_dhcp_server(int index, char* conf) {
    LOOKUP(Add_dhcpserver);
    log_line("[Add_dhcpserver] input=%d, %s\n", index, conf);
    int status = Add_dhcpserver(index, conf);
    log_status("Add_dhcpserver", status);
    return status;
}

int update_dhcp_server(int index, char* conf) {
    LOOKUP(Edit_dhcpserver);
    log_line("[Edit_dhcpserver] input=%d, %s\n", index, conf);
    int status = Edit_dhcpserver(index, conf);
    log_status("Edit_dhcpserver", status);
    return status;
}

char* get_ethernet_conf(int index) {
    LOOKUP(Get_ethernet_config_wrapper);
    char* buf = new_buffer();
    log_line("[Get_ethernet_config_wrapper] input=%d\n", index);
    int status = Get_ethernet_config_wrapper(index, buf, CDRIVER_BUF_SIZE);
    log_status("Get_ethernet_config_wrapper", status);
    return buf;
}

char* get_bounding_conf(int index) {
    LOOKUP(Get_bonding_config_wrapper);
    char* buf = new_buffer();
    log_line("[Get_bonding_config_wrapper] input=%d\n", index);
    int status = Get_bonding_config_wrapper(index, buf, CDRIVER_BUF_SIZE);
    log_status("Get_bonding_config_wrapper", status);
    return buf;
}

char* get_if_status(int index) {
    LOOKUP(Get_iface_status);
    char* buf = new_buffer();
    log_line("[Get_iface_status] input=%d\n", index);
    int status = Get_iface_status(index, buf, CDRIVER_BUF_SIZE);
    log_status("Get_iface_status", status);
    return buf;
}
