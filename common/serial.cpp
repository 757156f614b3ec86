#include "serial.h"

#include <cstdarg>

extern "C" int fputc(int ch, FILE* f) {
    (void)f;
    USART_SendData(USART1, (u16)(ch & 0xFF));
    while (USART_GetFlagStatus(USART1, USART_FLAG_TC) == RESET) {
    }
    return ch;
}

namespace {

// Where formatted characters go: the serial port, or a buffer.
struct Sink {
    char* buf;
    void put(char c) {
        if (buf != nullptr) {
            *buf++ = c;
        } else {
            fputc((unsigned char)c, stdout);  // the stream is ignored: it all goes to USART1
        }
    }
};

void PutDecimal(Sink& sink, int value, int width) {
    char digits[11];
    int count = 0;
    // Work on the magnitude as unsigned so that INT_MIN prints correctly.
    unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int length = count + (value < 0 ? 1 : 0);
    for (int pad = length; pad < width; ++pad) sink.put(' ');
    if (value < 0) sink.put('-');
    while (count > 0) sink.put(digits[--count]);
}

// The callers start the argument list; clang's va_list checker does not follow a
// list across a call, hence the NOLINT around the conversions below.
void Format(Sink& sink, const char* format, va_list& args) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            sink.put(*p);
            continue;
        }
        int width = 0;
        while (p[1] >= '0' && p[1] <= '9') width = width * 10 + (*++p - '0');
        // NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
        switch (*++p) {
            case 'd': PutDecimal(sink, va_arg(args, int), width); break;
            case 'c': sink.put((char)va_arg(args, int)); break;
            case 's':
                for (const char* s = va_arg(args, const char*); *s != '\0'; ++s) sink.put(*s);
                break;
            case '%': sink.put('%'); break;
            case '\0': return;  // a lone % at the end prints nothing
            default:
                sink.put('%');
                sink.put(*p);
                break;
        }
        // NOLINTEND(clang-analyzer-valist.Uninitialized)
    }
}

}  // namespace

void LogPrintf(const char* format, ...) {
    Sink sink{nullptr};
    va_list args;
    va_start(args, format);
    Format(sink, format, args);
    va_end(args);
}

void FormatText(char* buf, const char* format, ...) {
    Sink sink{buf};
    va_list args;
    va_start(args, format);
    Format(sink, format, args);
    va_end(args);
    *sink.buf = '\0';
}

void OpenLogPort(void) {
    USART_InitTypeDef init;
    init.USART_BaudRate = 115200;
    init.USART_WordLength = USART_WordLength_8b;
    init.USART_StopBits = USART_StopBits_1;
    init.USART_Parity = USART_Parity_No;
    init.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    init.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_Init(USART1, &init);
    USART_Cmd(USART1, ENABLE);
}

void PrintBanner(void) {
    LogPrintf("\r\n Ambervolt \r\n");
    // The maker's web address: the .example domain is reserved and belongs to nobody.
    LogPrintf("\r\n www.ambervolt.example \r\n");
    LogPrintf("\r\n ========================= \r\n");
    LogPrintf("\r\n                           \r\n");
}
