/* C bridge to the host network library libtarnlink.so.
 *
 * The only code that touches the library: it opens it once, resolves one
 * symbol per call (nothing cached), hands out zero-filled 4096-byte buffers
 * that the caller releases with free(), and logs every call's input and
 * status to the shared log file. A missing library, symbol or log file ends
 * the process with status 1. */
#ifndef VEXIL_TARN_CDRIVER_H
#define VEXIL_TARN_CDRIVER_H

#ifdef __cplusplus
extern "C" {
#endif

enum { CDRIVER_BUF_SIZE = 4096 };

void cdriver_init(void);
void cdriver_exit(void);

char* new_bridge(char* name);
char* get_bridge_conf(int index);
int set_bridge_conf(char* name, char* conf, int len);
int set_bridge_up(char* name);
int delete_bridge(int index);
char* get_dhcpd_conf(void);
int create_dhcp_server(int index, char* conf);
int update_dhcp_server(int index, char* conf);
char* get_ethernet_conf(int index);
char* get_bounding_conf(int index);
char* get_if_status(int index);

#ifdef __cplusplus
}
#endif

#endif
