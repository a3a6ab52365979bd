; NODE.COM: a scripted DOS node for checking what a DOS emulator does on the
; host when a program opens with sharing modes, locks, reads, rewrites and
; commits records beside zarn.
;
;   NODE script log
;
; Without a script (or started as the shell, with the shell's switches) it
; reads NODE.SCR and logs to NODE.LOG in the current directory.
;
; The script is a text file, one command a line, numbers in hex. Every line
; is written to the log as it was given, followed by " -> " and its outcome
; ("ok", "err XXXX" with the DOS error code, or the loop's counts). The log
; is opened, appended to and closed for every line, so its lines reach the
; host at once under every emulator. Commands:
;
;   O s mode name          open (3Dh, AL = mode) into slot s (0..7)
;   L s off len            lock (5C00h)          U s off len   unlock (5C01h)
;   R s off len            seek and read         W s off len b seek and write
;                                                              len bytes of b
;   K s                    commit (68h)          C s           close (3Eh)
;   S name                 create and close a signal file
;   A name ticks           wait until a file exists (opens it to look);
;                          "timeout" after ticks timer ticks (18.2 a second)
;   D ticks                pause
;   P text                 a note in the log
;   Y n                    n x 1024 turns of an empty loop; logs the ticks
;   N s cnt base stride nrec len flags
;                          plain I/O loop: cnt times (0: until STOP.SIG
;                          exists) read len bytes at base + (i mod nrec) *
;                          stride without a lock; flags 1: write the bytes
;                          back as well. Logs the count, the failures and
;                          the reads that moved fewer bytes than asked.
;   M s cnt base stride nrec len pace
;                          lock loop: each record locked (retried at once
;                          until had), read and unlocked, then pace x 1024
;                          turns of an empty loop, as a node does other work
;                          between two records. Logs the failed
;                          lock attempts and the longest run of them, in
;                          attempts and timer ticks (lockerr: refused for
;                          another reason than a conflict, not retried).
;   T s cnt off0 off1 lkoff lklen flags gap
;                          rewrite loop: iteration i writes byte (i & 1) at
;                          off0 and, gap ticks later, byte (i & 1) ^ 1 at
;                          off1; flags 1: under a lock of lkoff/lklen,
;                          flags 2: committed (68h) before the unlock;
;                          then gap ticks unlocked. A lock refused for
;                          another reason than a conflict (no record locks
;                          in this DOS) is counted as lockerr and the
;                          writes go ahead. cnt 0: until STOP.SIG exists.
;   Q                      end the program
;   H                      wait, idle, until the emulator is ended
        cpu     386
        org     100h

SCRMAX  equ     8192
BUFMAX  equ     8192

start:
        cld
        mov     si, 81h
        call    skipsp
        mov     di, scrname
        call    getword
        call    skipsp
        mov     di, logname
        call    getword
        ; started without a script (or as the shell, with the shell's
        ; switches): NODE.SCR and NODE.LOG in the current directory
        mov     al, [scrname]
        cmp     al, '/'
        je      .defaults
        or      al, al
        jnz     .named
.defaults:
        mov     si, defscr
        mov     di, scrname
        call    putstr
        mov     byte [di], 0
        mov     si, deflog
        mov     di, logname
        call    putstr
        mov     byte [di], 0
.named:
        ; the log starts empty
        mov     dx, logname
        xor     cx, cx
        mov     ah, 3Ch
        int     21h
        jc      .nolog
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
        ; the whole script
        mov     dx, scrname
        mov     ax, 3D00h
        int     21h
        jc      .noscript
        mov     bx, ax
        mov     ah, 3Fh
        mov     cx, SCRMAX - 1
        mov     dx, script
        int     21h
        jc      .noscript
        mov     di, script
        add     di, ax
        mov     byte [di], 0
        mov     ah, 3Eh
        int     21h
        mov     word [sptr], script
        jmp     nextline
.noscript:
        mov     di, linebuf
        mov     si, msg_noscript
        call    putstr
        call    flushline
.nolog:
        mov     ax, 4C01h
        int     21h

; ---------------------------------------------------------------- the loop
nextline:
        mov     si, [sptr]
.skip:
        lodsb
        cmp     al, ' '
        je      .skip
        cmp     al, 9
        je      .skip
        cmp     al, 13
        je      .skip
        cmp     al, 10
        je      .skip
        cmp     al, 1Ah
        je      quit
        or      al, al
        jz      quit
        dec     si
        ; echo the line into the log line, then " -> "
        mov     di, linebuf
        push    si
.echo:
        lodsb
        cmp     al, 13
        je      .echoed
        cmp     al, 10
        je      .echoed
        or      al, al
        jz      .echoed
        cmp     di, linebuf + 120
        jae     .echo
        stosb
        jmp     .echo
.echoed:
        pop     si
        mov     [lineout], di
        lodsb
        and     al, 0DFh                ; upper case
        mov     [sptr], si
        mov     dl, al
        mov     di, [lineout]
        mov     si, msg_arrow
        call    putstr
        mov     [lineout], di
        mov     al, dl
        mov     bx, cmdtab
.find:
        mov     ah, [bx]
        or      ah, ah
        jz      .unknown
        cmp     ah, al
        je      .found
        add     bx, 3
        jmp     .find
.found:
        call    word [bx + 1]
        jmp     .endline
.unknown:
        mov     di, [lineout]
        mov     si, msg_unknown
        call    putstr
        mov     [lineout], di
.endline:
        ; the rest of the line is ignored
        mov     si, [sptr]
.toeol:
        lodsb
        or      al, al
        jz      .last
        cmp     al, 10
        jne     .toeol
        jmp     .next
.last:
        dec     si
.next:
        mov     [sptr], si
        mov     di, [lineout]
        call    flushline
        jmp     nextline

quit:
        mov     ax, 4C00h
        int     21h

; wait until the emulator is ended (a shell that returned would be started
; again and run the script once more)
halt:
        mov     di, [lineout]
        mov     si, msg_ok
        call    putstr
        call    flushline
.forever:
        call    idle
        jmp     .forever

cmdtab:
        db      'O'
        dw      cmd_open
        db      'L'
        dw      cmd_lock
        db      'U'
        dw      cmd_unlock
        db      'R'
        dw      cmd_read
        db      'W'
        dw      cmd_write
        db      'K'
        dw      cmd_commit
        db      'C'
        dw      cmd_close
        db      'S'
        dw      cmd_signal
        db      'A'
        dw      cmd_await
        db      'D'
        dw      cmd_delay
        db      'P'
        dw      cmd_note
        db      'N'
        dw      cmd_plainloop
        db      'M'
        dw      cmd_lockloop
        db      'T'
        dw      cmd_rewrite
        db      'Y'
        dw      cmd_spin
        db      'Q'
        dw      quit
        db      'H'
        dw      halt
        db      0

; ------------------------------------------------------------ the commands
; Each command parses its arguments through [sptr] and leaves its outcome
; appended at [lineout].

cmd_open:
        call    argslot
        call    arghex
        mov     [tmpmode], al
        mov     di, namebuf
        call    argname
        mov     dx, namebuf
        mov     al, [tmpmode]
        mov     ah, 3Dh
        int     21h
        jc      result_err
        mov     bx, [slot]
        mov     [handles + bx], ax
        jmp     result_ok

cmd_lock:
        mov     byte [tmpmode], 0
        jmp     lockcommon
cmd_unlock:
        mov     byte [tmpmode], 1
lockcommon:
        call    argslot
        call    arghex
        mov     [off], eax
        call    arghex
        mov     [len], eax
        call    dolock
        jc      result_err
        jmp     result_ok

; lock (tmpmode 0) or unlock (1) [off]/[len] on [slot]; CF and AX as DOS
dolock:
        mov     bx, [slot]
        mov     bx, [handles + bx]
        mov     cx, [off + 2]
        mov     dx, [off]
        mov     si, [len + 2]
        mov     di, [len]
        mov     al, [tmpmode]
        mov     ah, 5Ch
        int     21h
        ret

cmd_read:
        call    argslot
        call    arghex
        mov     [off], eax
        call    arghex
        mov     [len], eax
        call    doseek
        jc      result_err
        call    doread
        jc      result_err
        mov     di, [lineout]
        mov     si, msg_ok
        call    putstr
        mov     al, ' '
        stosb
        movzx   eax, word [done]
        call    putdec
        mov     [lineout], di
        ret

cmd_write:
        call    argslot
        call    arghex
        mov     [off], eax
        call    arghex
        mov     [len], eax
        call    arghex
        mov     di, buf
        mov     cx, [len]
        cmp     cx, BUFMAX
        jbe     .fill
        mov     cx, BUFMAX
.fill:
        rep     stosb
        call    doseek
        jc      result_err
        call    dowrite
        jc      result_err
        jmp     result_ok

; seek [slot] to [off]
doseek:
        mov     bx, [slot]
        mov     bx, [handles + bx]
        mov     cx, [off + 2]
        mov     dx, [off]
        mov     ax, 4200h
        int     21h
        ret

; read or write [len] bytes (at most BUFMAX) of buf at the position of [slot]
doread:
        mov     ah, 3Fh
        jmp     dorw
dowrite:
        mov     ah, 40h
dorw:
        mov     bx, [slot]
        mov     bx, [handles + bx]
        mov     cx, [len]
        cmp     cx, BUFMAX
        jbe     .go
        mov     cx, BUFMAX
.go:
        mov     dx, buf
        int     21h
        jc      .out
        mov     [done], ax
.out:
        ret

cmd_commit:
        call    argslot
        mov     bx, [slot]
        mov     bx, [handles + bx]
        mov     ah, 68h
        int     21h
        jc      result_err
        jmp     result_ok

cmd_close:
        call    argslot
        mov     bx, [slot]
        mov     bx, [handles + bx]
        mov     ah, 3Eh
        int     21h
        jc      result_err
        jmp     result_ok

cmd_signal:
        mov     di, namebuf
        call    argname
        call    makesignal
        jc      result_err
        jmp     result_ok

; create and close the file named in namebuf
makesignal:
        mov     dx, namebuf
        xor     cx, cx
        mov     ah, 3Ch
        int     21h
        jc      .out
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
.out:
        ret

cmd_await:
        mov     di, namebuf
        call    argname
        call    arghex
        mov     [len], eax
        call    ticks
        mov     [t0], eax
.poll:
        call    exists
        jnc     result_ok
        call    ticks
        sub     eax, [t0]
        cmp     eax, [len]
        ja      .timeout
        call    idle
        jmp     .poll
.timeout:
        mov     di, [lineout]
        mov     si, msg_timeout
        call    putstr
        mov     [lineout], di
        ret

; CF clear when the file named in namebuf can be opened (it is closed again)
exists:
        mov     dx, namebuf
        mov     ax, 3D00h
        int     21h
        jc      .out
        mov     bx, ax
        mov     ah, 3Eh
        int     21h
        clc
.out:
        ret

cmd_delay:
        call    arghex
        mov     [len], eax
        call    pause
        jmp     result_ok

; wait [len] timer ticks
pause:
        call    ticks
        mov     [t0], eax
.wait:
        call    ticks
        sub     eax, [t0]
        cmp     eax, [len]
        jae     .out
        call    idle
        jmp     .wait
.out:
        ret

cmd_note:
        ret

cmd_spin:
        call    arghex
        mov     [len], eax
        call    ticks
        mov     [tstart], eax
        mov     eax, [len]
        call    spin
        mov     di, [lineout]
        call    putelapsed
        mov     [lineout], di
        ret

; EAX x 1024 turns of an empty loop
spin:
        shl     eax, 10
        jz      .out
        mov     ecx, eax
.turn:
        dec     ecx
        jnz     .turn
.out:
        ret

; the loops' common arguments: slot cnt base stride nrec len
loopargs:
        call    argslot
        call    arghex
        mov     [cnt], eax
        call    arghex
        mov     [base], eax
        call    arghex
        mov     [stride], eax
        call    arghex
        or      eax, eax
        jnz     .n
        inc     eax
.n:
        mov     [nrec], eax
        call    arghex
        mov     [len], eax
        xor     eax, eax
        mov     [iter], eax
        mov     [fails], eax
        mov     [fails2], eax
        mov     [lockerr], eax
        mov     [shorts], eax
        mov     [lasterr], ax
        mov     [maxrun], eax
        mov     [maxticks], eax
        call    ticks
        mov     [tstart], eax
        ret

; CF set when the loop is over: [iter] reached [cnt], or with [cnt] 0 every
; 16th iteration finds STOP.SIG
loopdone:
        mov     eax, [iter]
        cmp     dword [cnt], 0
        je      .bystop
        cmp     eax, [cnt]
        jae     .over
        clc
        ret
.bystop:
        test    eax, 15
        jnz     .goon
        mov     si, msg_stop
        mov     di, namebuf
        call    putstr
        mov     byte [di], 0
        call    exists
        jnc     .over
.goon:
        clc
        ret
.over:
        stc
        ret

; [off] = base + (iter mod nrec) * stride
loopoffset:
        mov     eax, [iter]
        xor     edx, edx
        div     dword [nrec]
        mov     eax, edx
        mul     dword [stride]
        add     eax, [base]
        mov     [off], eax
        ret

cmd_plainloop:
        call    loopargs
        call    arghex
        mov     [flags], eax
.loop:
        call    loopdone
        jc      .report
        call    loopoffset
        call    doseek
        jc      .readfail
        call    doread
        jc      .readfail
        mov     ax, [done]
        cmp     ax, [len]
        jae     .whole
        inc     dword [shorts]          ; fewer bytes than asked
.whole:
        test    byte [flags], 1
        jz      .next
        call    doseek
        jc      .writefail
        call    dowrite
        jnc     .next
.writefail:
        mov     [lasterr], ax
        inc     dword [fails2]
        jmp     .next
.readfail:
        mov     [lasterr], ax
        inc     dword [fails]
.next:
        inc     dword [iter]
        jmp     .loop
.report:
        mov     di, [lineout]
        mov     si, msg_n
        call    putstr
        mov     eax, [iter]
        call    putdec
        mov     si, msg_rfail
        call    putstr
        mov     eax, [fails]
        call    putdec
        mov     si, msg_wfail
        call    putstr
        mov     eax, [fails2]
        call    putdec
        mov     si, msg_short
        call    putstr
        mov     eax, [shorts]
        call    putdec
        call    putlast
        call    putelapsed
        mov     [lineout], di
        ret

cmd_lockloop:
        call    loopargs
        call    arghex
        mov     [gap], eax              ; pace: a spin after every record
.loop:
        call    loopdone
        jc      .report
        call    loopoffset
        xor     eax, eax
        mov     [run], eax
        call    ticks
        mov     [t0], eax
.try:
        mov     byte [tmpmode], 0
        call    dolock
        jnc     .locked
        mov     [lasterr], ax
        cmp     ax, 21h                 ; held by another: try again at once
        jne     .nolock
        inc     dword [fails]
        inc     dword [run]
        cmp     dword [run], 100000h    ; a lock never had: give up on it
        jb      .try
.nolock:
        inc     dword [lockerr]         ; no record locks here: read anyway
        call    doseek
        call    doread
        inc     dword [iter]
        jmp     .loop
.locked:
        mov     eax, [run]
        cmp     eax, [maxrun]
        jbe     .ticks
        mov     [maxrun], eax
.ticks:
        call    ticks
        sub     eax, [t0]
        cmp     dword [run], 0
        je      .read
        cmp     eax, [maxticks]
        jbe     .read
        mov     [maxticks], eax
.read:
        call    doseek
        jc      .readfail
        call    doread
        jnc     .unlock
.readfail:
        inc     dword [fails2]
.unlock:
        mov     byte [tmpmode], 1
        call    dolock
        inc     dword [iter]
        mov     eax, [gap]
        call    spin
        jmp     .loop
.report:
        mov     di, [lineout]
        mov     si, msg_n
        call    putstr
        mov     eax, [iter]
        call    putdec
        mov     si, msg_lfail
        call    putstr
        mov     eax, [fails]
        call    putdec
        mov     si, msg_maxrun
        call    putstr
        mov     eax, [maxrun]
        call    putdec
        mov     si, msg_maxticks
        call    putstr
        mov     eax, [maxticks]
        call    putdec
        mov     si, msg_rfail
        call    putstr
        mov     eax, [fails2]
        call    putdec
        call    putlockerr
        call    putlast
        call    putelapsed
        mov     [lineout], di
        ret

cmd_rewrite:
        call    argslot
        call    arghex
        mov     [cnt], eax
        call    arghex
        mov     [base], eax             ; off0
        call    arghex
        mov     [stride], eax           ; off1
        call    arghex
        mov     [lkoff], eax
        call    arghex
        mov     [lklen], eax
        call    arghex
        mov     [flags], eax
        call    arghex
        mov     [gap], eax
        xor     eax, eax
        mov     [iter], eax
        mov     [fails], eax
        mov     [fails2], eax
        mov     [lockerr], eax
        mov     [lasterr], ax
        call    ticks
        mov     [tstart], eax
.loop:
        call    loopdone
        jc      .report
        mov     byte [nolock], 1
        test    byte [flags], 1
        jz      .write
.try:
        mov     byte [nolock], 0
        mov     eax, [lkoff]
        mov     [off], eax
        mov     eax, [lklen]
        mov     [len], eax
        mov     byte [tmpmode], 0
        call    dolock
        jnc     .write
        mov     [lasterr], ax
        cmp     ax, 21h                 ; held by another: wait for it
        jne     .unlockable
        inc     dword [fails]
        call    idle
        jmp     .try
.unlockable:
        inc     dword [lockerr]         ; no record locks here: write anyway
        mov     byte [nolock], 1
.write:
        mov     dword [len], 1
        mov     al, [iter]
        and     al, 1
        mov     [buf], al
        mov     eax, [base]
        mov     [off], eax
        call    doseek
        call    dowrite
        jnc     .gap
        inc     dword [fails2]
        mov     [lasterr], ax
.gap:
        mov     eax, [gap]
        or      eax, eax
        jz      .second
        mov     [len], eax
        call    pause
        mov     dword [len], 1
.second:
        mov     al, [iter]
        and     al, 1
        xor     al, 1
        mov     [buf], al
        mov     eax, [stride]
        mov     [off], eax
        call    doseek
        call    dowrite
        jnc     .commit
        inc     dword [fails2]
        mov     [lasterr], ax
.commit:
        test    byte [flags], 2
        jz      .unlock
        mov     bx, [slot]
        mov     bx, [handles + bx]
        mov     ah, 68h
        int     21h
.unlock:
        test    byte [flags], 1
        jz      .next
        cmp     byte [nolock], 0
        jne     .next
        mov     eax, [lkoff]
        mov     [off], eax
        mov     eax, [lklen]
        mov     [len], eax
        mov     byte [tmpmode], 1
        call    dolock
.next:
        ; as long again unlocked, so that readers that wait get their turn
        mov     eax, [gap]
        or      eax, eax
        jz      .again
        mov     [len], eax
        call    pause
.again:
        inc     dword [iter]
        jmp     .loop
.report:
        mov     di, [lineout]
        mov     si, msg_n
        call    putstr
        mov     eax, [iter]
        call    putdec
        mov     si, msg_lfail
        call    putstr
        mov     eax, [fails]
        call    putdec
        mov     si, msg_wfail
        call    putstr
        mov     eax, [fails2]
        call    putdec
        call    putlockerr
        call    putlast
        call    putelapsed
        mov     [lineout], di
        ret

; " lockerr N" when lock calls failed for another reason than a conflict
putlockerr:
        mov     eax, [lockerr]
        or      eax, eax
        jz      .out
        mov     si, msg_lockerr
        call    putstr
        mov     eax, [lockerr]
        call    putdec
.out:
        ret

; " last XXXX" when an error was seen
putlast:
        cmp     word [lasterr], 0
        je      .out
        mov     si, msg_last
        call    putstr
        mov     ax, [lasterr]
        call    puthex16
.out:
        ret

; " ticks N" since [tstart]
putelapsed:
        mov     si, msg_elapsed
        call    putstr
        push    di
        call    ticks
        pop     di
        sub     eax, [tstart]
        jmp     putdec

; --------------------------------------------------------------- outcomes
result_ok:
        mov     di, [lineout]
        mov     si, msg_ok
        call    putstr
        mov     [lineout], di
        ret

result_err:
        push    ax
        mov     di, [lineout]
        mov     si, msg_err
        call    putstr
        pop     ax
        call    puthex16
        mov     [lineout], di
        ret

; --------------------------------------------------------------- parsing
; slot argument into [slot] as a word index
argslot:
        call    arghex
        and     ax, 7
        shl     ax, 1
        mov     [slot], ax
        ret

; the next hex number of the line into EAX (0 when none)
arghex:
        mov     si, [sptr]
        call    skipsp
        xor     edx, edx
.digit:
        lodsb
        cmp     al, '0'
        jb      .end
        cmp     al, '9'
        jbe     .dec
        and     al, 0DFh
        cmp     al, 'A'
        jb      .end
        cmp     al, 'F'
        ja      .end
        sub     al, 'A' - 10
        jmp     .add
.dec:
        sub     al, '0'
.add:
        shl     edx, 4
        movzx   eax, al
        or      edx, eax
        jmp     .digit
.end:
        dec     si
        mov     [sptr], si
        mov     eax, edx
        ret

; the next word of the line into DI, ASCIIZ
argname:
        mov     si, [sptr]
        call    skipsp
        call    getword
        mov     [sptr], si
        ret

skipsp:
        lodsb
        cmp     al, ' '
        je      skipsp
        cmp     al, 9
        je      skipsp
        dec     si
        ret

; copy a word from SI to DI (ASCIIZ), at most 79 characters
getword:
        mov     cx, 79
.c:
        lodsb
        cmp     al, ' '
        jbe     .end
        stosb
        loop    .c
        jmp     .z
.end:
        dec     si
.z:
        mov     byte [di], 0
        ret

; ---------------------------------------------------------------- output
putstr:
        lodsb
        or      al, al
        jz      .out
        stosb
        jmp     putstr
.out:
        ret

puthex16:
        mov     cx, 4
.d:
        rol     ax, 4
        push    ax
        and     al, 0Fh
        add     al, '0'
        cmp     al, '9'
        jbe     .s
        add     al, 'A' - '9' - 1
.s:
        stosb
        pop     ax
        loop    .d
        ret

putdec:
        mov     ebx, 10
        xor     cx, cx
.div:
        xor     edx, edx
        div     ebx
        push    dx
        inc     cx
        or      eax, eax
        jnz     .div
.out:
        pop     ax
        add     al, '0'
        stosb
        loop    .out
        ret

; append linebuf .. DI and CR LF to the log: opened, written at its end and
; closed again
flushline:
        mov     ax, 0A0Dh
        stosw
        sub     di, linebuf
        mov     [linelen], di
        mov     dx, logname
        mov     ax, 3D01h
        int     21h
        jc      .out
        mov     bx, ax
        xor     cx, cx
        xor     dx, dx
        mov     ax, 4202h
        int     21h
        mov     cx, [linelen]
        mov     dx, linebuf
        mov     ah, 40h
        int     21h
        mov     ah, 3Eh
        int     21h
.out:
        ret

; the BIOS timer tick count into EAX
ticks:
        push    es
        xor     ax, ax
        mov     es, ax
        mov     eax, [es:046Ch]
        pop     es
        ret

; give the time slice back while waiting: the emulator's idle call and a
; halt until the next timer interrupt
idle:
        mov     ax, 1680h
        int     2Fh
        sti
        hlt
        ret

defscr          db      'NODE.SCR', 0
deflog          db      'NODE.LOG', 0
msg_arrow       db      ' -> ', 0
msg_ok          db      'ok', 0
msg_err         db      'err ', 0
msg_unknown     db      'unknown command', 0
msg_timeout     db      'timeout', 0
msg_noscript    db      'NODE: cannot read the script', 0
msg_stop        db      'STOP.SIG', 0
msg_n           db      'n ', 0
msg_rfail       db      ' readfail ', 0
msg_wfail       db      ' writefail ', 0
msg_lfail       db      ' lockfail ', 0
msg_short       db      ' short ', 0
msg_maxrun      db      ' maxrun ', 0
msg_maxticks    db      ' maxticks ', 0
msg_last        db      ' last ', 0
msg_lockerr     db      ' lockerr ', 0
msg_elapsed     db      ' ticks ', 0

        section .bss
handles resw    8
sptr    resw    1
lineout resw    1
linelen resw    1
slot    resw    1
done    resw    1
lasterr resw    1
tmpmode resb    1
nolock  resb    1
        alignb  4
off     resd    1
len     resd    1
cnt     resd    1
base    resd    1
stride  resd    1
nrec    resd    1
iter    resd    1
fails   resd    1
fails2  resd    1
shorts  resd    1
lockerr resd    1
maxrun  resd    1
maxticks resd   1
run     resd    1
t0      resd    1
tstart  resd    1
flags   resd    1
lkoff   resd    1
lklen   resd    1
gap     resd    1
scrname resb    80
logname resb    80
namebuf resb    80
linebuf resb    200
script  resb    SCRMAX
buf     resb    BUFMAX
