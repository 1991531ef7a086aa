// rtpflood PORT SECONDS MAXCOUNT SSRC SIZE: sends valid-looking RTP (PCMA silence, SIZE bytes with the
// header) to 127.0.0.1:PORT as fast as it can, 64 datagrams a system call, for SECONDS or MAXCOUNT
// datagrams; prints "sent N refused N".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Each sendmmsg call carries kBatch datagrams, and kMaxSize is both the largest SIZE accepted and
// the width of each packet buffer.
enum { kBatch = 64, kMaxSize = 8000 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    // SIZE must be at least 12 to hold the fixed RTP header written into bytes 0 to 11, and at
    // most kMaxSize to fit a packets row.
    if (argc != 6 || atoi(argv[5]) < 12 || atoi(argv[5]) > kMaxSize) {
        fprintf(stderr, "usage: rtpflood PORT SECONDS MAXCOUNT SSRC SIZE (12 to %d)\n", kMaxSize);
        return 2;
    }
    const int port = atoi(argv[1]);
    const double end = now() + atof(argv[2]);
    const long long max = atoll(argv[3]);
    const unsigned ssrc = (unsigned)strtoul(argv[4], NULL, 0);
    const size_t size = (size_t)atoi(argv[5]);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting lets the messages carry no address, and makes an ICMP port-unreachable reply come
    // back as ECONNREFUSED on a later send.
    if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
        perror("rtpflood");
        return 1;
    }
    // Static, because 64 rows of 8000 bytes (512000 bytes) is a lot for the stack.
    static unsigned char packets[kBatch][kMaxSize];
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBatch; i++) {
        // The whole buffer is filled with the silence byte, and then the header bytes are set:
        // 0x80 is version 2, and payload type 8 is PCMA with the marker bit clear.
        memset(packets[i], 0xD5, size);
        packets[i][0] = 0x80;
        packets[i][1] = 8;
        const unsigned s = htonl(ssrc);
        memcpy(packets[i] + 8, &s, 4);
        iov[i].iov_base = packets[i];
        iov[i].iov_len = size;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    long long sent = 0, refused = 0;
    while (sent < max && now() < end) {
        for (int i = 0; i < kBatch; i++) {
            // Numbering continues from the datagrams already sent. The sequence number wraps at
            // 65536, and the timestamp adds 160 per packet; for example, sent=128 and i=3 give seq
            // 131 and timestamp 20960.
            const unsigned long long n = (unsigned long long)sent + (unsigned)i;
            const unsigned short seq = htons((unsigned short)n);
            const unsigned ts = htonl((unsigned)(n * 160));
            memcpy(packets[i] + 2, &seq, 2);
            memcpy(packets[i] + 4, &ts, 4);
        }
        // This may send fewer than kBatch, and only r is counted.
        const int r = sendmmsg(fd, msgs, kBatch, 0);
        if (r > 0)
            sent += r;
        else if (errno == ECONNREFUSED)
            refused++;
        else if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
            perror("rtpflood");
            return 1;
        }
    }
    printf("sent %lld refused %lld\n", sent, refused);
    close(fd);
    return 0;
}
