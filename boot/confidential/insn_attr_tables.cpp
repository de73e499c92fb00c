// Opcode attribute tables, built at compile time from the listing below.
//
// The listing names only the positions that have something to say; the
// builder turns each line into attribute words by the rules of the opcode
// maps' own notation and fails the build on anything it does not understand.
//
// Listing format
//   @1                     the one-byte map
//   @0f @0f38 @0f3a        the two-byte map and the 0x0f 0x38 / 0x0f 0x3a
//                          maps (they double as VEX/EVEX maps 1, 2, 3)
//   @m4 @m5 @m6 @m7        VEX/EVEX maps 4 to 7
//   @xop8 @xop9 @xop10     the XOP maps
//   @gN                    opcode-extension group N (members by ModRM.reg)
//
//   POS[-POS]: COLUMN [| 66: COLUMN] [| f3: COLUMN] [| f2: COLUMN]
//
// POS is a hex opcode byte, or /R (a ModRM.reg value) in a group. The first
// column is the instruction without mandatory prefix (pp 0); the others are
// the variants of the 0x66, 0xf3 and 0xf2 prefix (pp 1, 2, 3), which go into
// the variant tables of the map or group; a position with variants gets the
// prefix_variants flag in its first column, which may then be empty. A
// column of "=" repeats the first column. Every line defines its positions,
// even one without operands.
//
// Tokens of a column (space separated; # starts a comment):
//   lowercase word         a mnemonic, documentation only
//   operand list           comma separated, in the maps' addressing notation:
//                          C D E G K M N P Q R S T U V W  -> a ModRM byte;
//                          Ib Jb -> byte immediate, Iw -> word, Id -> dword,
//                          Iz Jz -> word or dword, Iv -> by operand size,
//                          Ap -> far pointer, Ob Ov -> memory offset,
//                          Lx -> register in an immediate byte; a second
//                          immediate (Ib) is the second immediate;
//                          B F H X Y and register names add nothing
//   (d64) (f64)            operand size 64 in 64-bit mode
//   (i64)                  invalid in 64-bit mode
//   (v)                    may be VEX/EVEX/XOP encoded
//   (vo) (eo)              exists only VEX- or EVEX- / only EVEX-encoded
//                          (both imply (v))
//   (vex-only) (evex-only) the bare flags, for group positions whose members
//                          decide on (v) themselves
//   (es)                   EVEX operand size follows pp and W
//   grp=N  esc=N  pfx=P    group id, escape id, prefix kind (P: 66 f3 f2 f0
//                          2e 3e 26 64 65 36 67 rex vex2 vex3 evex rex2 xop)
//
// Rules applied by the builder: a group position has a ModRM byte; defined
// positions in one-byte rows 0x7_, 0xa_, 0xe_ and two-byte 0x30-0x37 and
// 0x80-0x8f get no_rex2.
#include "boot/confidential/insn_attr_tables.h"

namespace boot {
namespace {

constexpr char attr_listing[] = R"listing(
@1
00: add Eb,Gb
01: add Ev,Gv
02: add Gb,Eb
03: add Gv,Ev
04: add AL,Ib
05: add rAX,Iz
06: push ES (i64)
07: pop ES (i64)
08: or Eb,Gb
09: or Ev,Gv
0a: or Gb,Eb
0b: or Gv,Ev
0c: or AL,Ib
0d: or rAX,Iz
0e: push CS (i64)
0f: esc=1
10: adc Eb,Gb
11: adc Ev,Gv
12: adc Gb,Eb
13: adc Gv,Ev
14: adc AL,Ib
15: adc rAX,Iz
16: push SS (i64)
17: pop SS (i64)
18: sbb Eb,Gb
19: sbb Ev,Gv
1a: sbb Gb,Eb
1b: sbb Gv,Ev
1c: sbb AL,Ib
1d: sbb rAX,Iz
1e: push DS (i64)
1f: pop DS (i64)
20: and Eb,Gb
21: and Ev,Gv
22: and Gb,Eb
23: and Gv,Ev
24: and AL,Ib
25: and rAX,Iz
26: pfx=26
27: daa (i64)
28: sub Eb,Gb
29: sub Ev,Gv
2a: sub Gb,Eb
2b: sub Gv,Ev
2c: sub AL,Ib
2d: sub rAX,Iz
2e: pfx=2e
2f: das (i64)
30: xor Eb,Gb
31: xor Ev,Gv
32: xor Gb,Eb
33: xor Gv,Ev
34: xor AL,Ib
35: xor rAX,Iz
36: pfx=36
37: aaa (i64)
38: cmp Eb,Gb
39: cmp Ev,Gv
3a: cmp Gb,Eb
3b: cmp Gv,Ev
3c: cmp AL,Ib
3d: cmp rAX,Iz
3e: pfx=3e
3f: aas (i64)
40-4f: pfx=rex                     # inc/dec in 32-bit code
50-57: push rAX/r8 (d64)
58-5f: pop rAX/r8 (d64)
60: pusha (i64)
61: popa (i64)
62: pfx=evex bound Gv,Ma
63: arpl Ew,Gw movsxd Gv,Ed
64: pfx=64
65: pfx=65
66: pfx=66
67: pfx=67
68: push Iz
69: imul Gv,Ev,Iz
6a: push Ib (d64)
6b: imul Gv,Ev,Ib
6c: insb Yb,DX
6d: ins Yz,DX
6e: outsb DX,Xb
6f: outs DX,Xz
70-7f: jcc Jb
80: grp=1 Eb,Ib
81: grp=1 Ev,Iz
82: grp=1 Eb,Ib (i64)
83: grp=1 Ev,Ib
84: test Eb,Gb
85: test Ev,Gv
86: xchg Eb,Gb
87: xchg Ev,Gv
88: mov Eb,Gb
89: mov Ev,Gv
8a: mov Gb,Eb
8b: mov Gv,Ev
8c: mov Ev,Sw
8d: lea Gv,M
8e: mov Sw,Ew
8f: pfx=xop grp=2 pop Ev (d64)
90: nop pause
91-97: xchg rCX/r9,rAX
98: cbw
99: cwd
9a: callf Ap (i64)
9b: fwait
9c: pushf Fv (d64)
9d: popf Fv (d64)
9e: sahf
9f: lahf
a0: mov AL,Ob
a1: mov rAX,Ov
a2: mov Ob,AL
a3: mov Ov,rAX
a4: movsb Yb,Xb
a5: movs Yv,Xv
a6: cmpsb Xb,Yb
a7: cmps Xv,Yv
a8: test AL,Ib
a9: test rAX,Iz
aa: stosb Yb,AL
ab: stos Yv,rAX
ac: lodsb AL,Xb
ad: lods rAX,Xv
ae: scasb AL,Yb
af: scas rAX,Yv
b0-b7: mov AL/R8L,Ib
b8-bf: mov rAX/r8,Iv
c0: grp=3 Eb,Ib
c1: grp=3 Ev,Ib
c2: ret Iw (f64)
c3: ret
c4: pfx=vex3 les Gz,Mp
c5: pfx=vex2 lds Gz,Mp
c6: grp=4 Eb,Ib
c7: grp=5 Ev,Iz
c8: enter Iw,Ib
c9: leave (d64)
ca: retf Iw
cb: retf
cc: int3
cd: int Ib
ce: into (i64)
cf: iret
d0: grp=3 Eb,1
d1: grp=3 Ev,1
d2: grp=3 Eb,CL
d3: grp=3 Ev,CL
d4: aam Ib (i64)
d5: pfx=rex2 aad Ib
d7: xlat
d8-df: x87 Ev
e0: loopne Jb (f64)
e1: loope Jb (f64)
e2: loop Jb (f64)
e3: jrcxz Jb (f64)
e4: in AL,Ib
e5: in eAX,Ib
e6: out Ib,AL
e7: out Ib,eAX
e8: call Jz (f64)
e9: jmp Jz (f64)
ea: jmpf Ap (i64)
eb: jmp Jb (f64)
ec: in AL,DX
ed: in eAX,DX
ee: out DX,AL
ef: out DX,eAX
f0: pfx=f0
f1: int1
f2: pfx=f2
f3: pfx=f3
f4: hlt
f5: cmc
f6: grp=6 Eb
f7: grp=7 Ev
f8: clc
f9: stc
fa: cli
fb: sti
fc: cld
fd: std
fe: grp=8
ff: grp=9

@0f
00: grp=10
01: grp=11
02: lar Gv,Ew
03: lsl Gv,Ew
05: syscall
06: clts
07: sysret
08: invd
09: wbinvd | f3: wbnoinvd
0b: ud2
0d: grp=12 prefetchw Ev
10: movups Vps,Wps (v) | 66: movupd Vpd,Wpd (v) | f3: movss Vx,Hx,Wss (v) | f2: movsd Vx,Hx,Wsd (v)
11: movups Wps,Vps (v) | 66: movupd Wpd,Vpd (v) | f3: movss Wss,Hx,Vss (v) | f2: movsd Wsd,Hx,Vsd (v)
12: movlps Vq,Hq,Mq (v) | 66: movlpd Vq,Hq,Mq (v) | f3: movsldup Vx,Wx (v) | f2: movddup Vx,Wx (v)
13: movlps Mq,Vq (v) | 66: movlpd Mq,Vq (v)
14: unpcklps Vx,Hx,Wx (v) | 66: unpcklpd Vx,Hx,Wx (v)
15: unpckhps Vx,Hx,Wx (v) | 66: unpckhpd Vx,Hx,Wx (v)
16: movhps Vdq,Hq,Mq (v) | 66: movhpd Vdq,Hq,Mq (v) | f3: movshdup Vx,Wx (v)
17: movhps Mq,Vq (v) | 66: movhpd Mq,Vq (v)
18: grp=13
19: nop Ev
1a: bndldx Gv,Mv | 66: bndmov Gv,Ev | f3: bndcl Gv,Ev | f2: bndcu Gv,Ev
1b: bndstx Mv,Gv | 66: bndmov Ev,Gv | f3: bndmk Gv,Mv | f2: bndcn Gv,Ev
1c: grp=14
1d: nop Ev
1e: grp=15
1f: nop Ev
20: mov Rd,Cd
21: mov Rd,Dd
22: mov Cd,Rd
23: mov Dd,Rd
28: movaps Vps,Wps (v) | 66: movapd Vpd,Wpd (v)
29: movaps Wps,Vps (v) | 66: movapd Wpd,Vpd (v)
2a: cvtpi2ps Vps,Qpi | 66: cvtpi2pd Vpd,Qpi | f3: cvtsi2ss Vss,Hss,Ey (v) | f2: cvtsi2sd Vsd,Hsd,Ey (v)
2b: movntps Mps,Vps (v) | 66: movntpd Mpd,Vpd (v)
2c: cvttps2pi Ppi,Wps | 66: cvttpd2pi Ppi,Wpd | f3: cvttss2si Gy,Wss (v) | f2: cvttsd2si Gy,Wsd (v)
2d: cvtps2pi Ppi,Wps | 66: cvtpd2pi Qpi,Wpd | f3: cvtss2si Gy,Wss (v) | f2: cvtsd2si Gy,Wsd (v)
2e: ucomiss Vss,Wss (v) | 66: ucomisd Vsd,Wsd (v)
2f: comiss Vss,Wss (v) | 66: comisd Vsd,Wsd (v)
30: wrmsr
31: rdtsc
32: rdmsr
33: rdpmc
34: sysenter
35: sysexit
37: getsec
38: esc=2
3a: esc=3
40: cmovo Gv,Ev
41: cmovno Gv,Ev kandw (v) | 66: = kandb
42: cmovb Gv,Ev kandnw (v) | 66: = kandnb
43: cmovae Gv,Ev
44: cmove Gv,Ev knotw (v) | 66: = knotb
45: cmovne Gv,Ev korw (v) | 66: = korb
46: cmovbe Gv,Ev kxnorw (v) | 66: = kxnorb
47: cmova Gv,Ev kxorw (v) | 66: = kxorb
48: cmovs Gv,Ev
49: cmovns Gv,Ev
4a: cmovp Gv,Ev kaddw (v) | 66: = kaddb
4b: cmovnp Gv,Ev kunpckwd (v) | 66: = kunpckbw
4c-4f: cmovcc Gv,Ev
50: movmskps Gy,Ups (v) | 66: movmskpd Gy,Upd (v)
51: sqrtps Vps,Wps (v) | 66: sqrtpd Vpd,Wpd (v) | f3: sqrtss Vss,Hss,Wss (v) | f2: sqrtsd Vsd,Hsd,Wsd (v)
52: rsqrtps Vps,Wps (v) | f3: rsqrtss Vss,Hss,Wss (v)
53: rcpps Vps,Wps (v) | f3: rcpss Vss,Hss,Wss (v)
54: andps Vps,Hps,Wps (v) | 66: andpd Vpd,Hpd,Wpd (v)
55: andnps Vps,Hps,Wps (v) | 66: andnpd Vpd,Hpd,Wpd (v)
56: orps Vps,Hps,Wps (v) | 66: orpd Vpd,Hpd,Wpd (v)
57: xorps Vps,Hps,Wps (v) | 66: xorpd Vpd,Hpd,Wpd (v)
58: addps Vps,Hps,Wps (v) | 66: addpd Vpd,Hpd,Wpd (v) | f3: addss Vss,Hss,Wss (v) | f2: addsd Vsd,Hsd,Wsd (v)
59: mulps Vps,Hps,Wps (v) | 66: mulpd Vpd,Hpd,Wpd (v) | f3: mulss Vss,Hss,Wss (v) | f2: mulsd Vsd,Hsd,Wsd (v)
5a: cvtps2pd Vpd,Wps (v) | 66: cvtpd2ps Vps,Wpd (v) | f3: cvtss2sd Vsd,Hx,Wss (v) | f2: cvtsd2ss Vss,Hx,Wsd (v)
5b: cvtdq2ps Vps,Wdq (v) | 66: cvtps2dq Vdq,Wps (v) | f3: cvttps2dq Vdq,Wps (v)
5c: subps Vps,Hps,Wps (v) | 66: subpd Vpd,Hpd,Wpd (v) | f3: subss Vss,Hss,Wss (v) | f2: subsd Vsd,Hsd,Wsd (v)
5d: minps Vps,Hps,Wps (v) | 66: minpd Vpd,Hpd,Wpd (v) | f3: minss Vss,Hss,Wss (v) | f2: minsd Vsd,Hsd,Wsd (v)
5e: divps Vps,Hps,Wps (v) | 66: divpd Vpd,Hpd,Wpd (v) | f3: divss Vss,Hss,Wss (v) | f2: divsd Vsd,Hsd,Wsd (v)
5f: maxps Vps,Hps,Wps (v) | 66: maxpd Vpd,Hpd,Wpd (v) | f3: maxss Vss,Hss,Wss (v) | f2: maxsd Vsd,Hsd,Wsd (v)
60: punpcklbw Pq,Qd | 66: punpcklbw Vx,Hx,Wx (v)
61: punpcklwd Pq,Qd | 66: punpcklwd Vx,Hx,Wx (v)
62: punpckldq Pq,Qd | 66: punpckldq Vx,Hx,Wx (v)
63: packsswb Pq,Qq | 66: packsswb Vx,Hx,Wx (v)
64: pcmpgtb Pq,Qq | 66: pcmpgtb Vx,Hx,Wx (v)
65: pcmpgtw Pq,Qq | 66: pcmpgtw Vx,Hx,Wx (v)
66: pcmpgtd Pq,Qq | 66: pcmpgtd Vx,Hx,Wx (v)
67: packuswb Pq,Qq | 66: packuswb Vx,Hx,Wx (v)
68: punpckhbw Pq,Qq | 66: punpckhbw Vx,Hx,Wx (v)
69: punpckhwd Pq,Qq | 66: punpckhwd Vx,Hx,Wx (v)
6a: punpckhdq Pq,Qq | 66: punpckhdq Vx,Hx,Wx (v)
6b: packssdw Pq,Qq | 66: packssdw Vx,Hx,Wx (v)
6c: | 66: punpcklqdq Vx,Hx,Wx (v)
6d: | 66: punpckhqdq Vx,Hx,Wx (v)
6e: movd Pd,Ey | 66: movd Vy,Ey (v)
6f: movq Pq,Qq | 66: movdqa Vx,Wx (v) | f3: movdqu Vx,Wx (v) | f2: vmovdqu8 Vx,Wx (eo)
70: pshufw Pq,Qq,Ib | 66: pshufd Vx,Wx,Ib (v) | f3: pshufhw Vx,Wx,Ib (v) | f2: pshuflw Vx,Wx,Ib (v)
71: grp=16
72: grp=17
73: grp=18
74: pcmpeqb Pq,Qq | 66: pcmpeqb Vx,Hx,Wx (v)
75: pcmpeqw Pq,Qq | 66: pcmpeqw Vx,Hx,Wx (v)
76: pcmpeqd Pq,Qq | 66: pcmpeqd Vx,Hx,Wx (v)
77: emms vzeroupper vzeroall (v)
78: vmread Ey,Gy vcvttps2udq (v) | 66: vcvttps2uqq Vx,Wx (eo) | f3: vcvttss2usi Gv,Wx (eo) | f2: vcvttsd2usi Gv,Wx (eo)
79: vmwrite Gy,Ey vcvtps2udq (v) | 66: vcvtps2uqq Vx,Wx (eo) | f3: vcvtss2usi Gv,Wx (eo) | f2: vcvtsd2usi Gv,Wx (eo)
7a: | 66: vcvttps2qq Vx,Wx (eo) | f3: vcvtudq2pd Vx,Wx (eo) | f2: vcvtudq2ps Vx,Wx (eo)
7b: | 66: vcvtps2qq Vx,Wx (eo) | f3: vcvtusi2ss Vx,Hx,Ey (eo) | f2: vcvtusi2sd Vx,Hx,Ey (eo)
7c: | 66: haddpd Vpd,Hpd,Wpd (v) | f2: haddps Vps,Hps,Wps (v)
7d: | 66: hsubpd Vpd,Hpd,Wpd (v) | f2: hsubps Vps,Hps,Wps (v)
7e: movd Ey,Pd | 66: movd Ey,Vy (v) | f3: movq Vq,Wq (v)
7f: movq Qq,Pq | 66: movdqa Wx,Vx (v) | f3: movdqu Wx,Vx (v) | f2: vmovdqu8 Wx,Vx (eo)
80-8f: jcc Jz (f64)
90: seto Eb kmovw Kw,Kw (v) | 66: = kmovb
91: setno Eb kmovw Mw,Kw (v) | 66: = kmovb
92: setb Eb kmovw Kw,Rd (v) | 66: = kmovb | f2: kmovd Kd,Rd (vo)
93: setae Eb kmovw Gd,Kw (v) | 66: = kmovb | f2: kmovd Gd,Kd (vo)
94-97: setcc Eb
98: sets Eb kortestw Kw,Kw (v) | 66: = kortestb
99: setns Eb ktestw Kw,Kw (v) | 66: = ktestb
9a-9f: setcc Eb
a0: push FS (d64)
a1: pop FS (d64)
a2: cpuid
a3: bt Ev,Gv
a4: shld Ev,Gv,Ib
a5: shld Ev,Gv,CL
a6: grp=19
a7: grp=20
a8: push GS (d64)
a9: pop GS (d64)
aa: rsm
ab: bts Ev,Gv
ac: shrd Ev,Gv,Ib
ad: shrd Ev,Gv,CL
ae: grp=21
af: imul Gv,Ev
b0: cmpxchg Eb,Gb
b1: cmpxchg Ev,Gv
b2: lss Gv,Mp
b3: btr Ev,Gv
b4: lfs Gv,Mp
b5: lgs Gv,Mp
b6: movzx Gv,Eb
b7: movzx Gv,Ew
b8: | f3: popcnt Gv,Ev
b9: grp=22 ud1 Gv,Ev
ba: grp=23 Ev,Ib
bb: btc Ev,Gv
bc: bsf Gv,Ev | 66: = | f3: tzcnt Gv,Ev
bd: bsr Gv,Ev | 66: = | f3: lzcnt Gv,Ev
be: movsx Gv,Eb
bf: movsx Gv,Ew
c0: xadd Eb,Gb
c1: xadd Ev,Gv
c2: cmpps Vps,Hps,Wps,Ib (v) | 66: cmppd Vpd,Hpd,Wpd,Ib (v) | f3: cmpss Vss,Hss,Wss,Ib (v) | f2: cmpsd Vsd,Hsd,Wsd,Ib (v)
c3: movnti My,Gy
c4: pinsrw Pq,Ry,Ib | 66: pinsrw Vdq,Hdq,Ry,Ib (v)
c5: pextrw Gd,Nq,Ib | 66: pextrw Gd,Udq,Ib (v)
c6: shufps Vps,Hps,Wps,Ib (v) | 66: shufpd Vpd,Hpd,Wpd,Ib (v)
c7: grp=24
c8-cf: bswap
d0: | 66: addsubpd Vpd,Hpd,Wpd (v) | f2: addsubps Vps,Hps,Wps (v)
d1: psrlw Pq,Qq | 66: psrlw Vx,Hx,Wx (v)
d2: psrld Pq,Qq | 66: psrld Vx,Hx,Wx (v)
d3: psrlq Pq,Qq | 66: psrlq Vx,Hx,Wx (v)
d4: paddq Pq,Qq | 66: paddq Vx,Hx,Wx (v)
d5: pmullw Pq,Qq | 66: pmullw Vx,Hx,Wx (v)
d6: | 66: movq Wq,Vq (v) | f3: movq2dq Vdq,Nq | f2: movdq2q Pq,Uq
d7: pmovmskb Gd,Nq | 66: pmovmskb Gd,Ux (v)
d8: psubusb Pq,Qq | 66: psubusb Vx,Hx,Wx (v)
d9: psubusw Pq,Qq | 66: psubusw Vx,Hx,Wx (v)
da: pminub Pq,Qq | 66: pminub Vx,Hx,Wx (v)
db: pand Pq,Qq | 66: pand Vx,Hx,Wx (v)
dc: paddusb Pq,Qq | 66: paddusb Vx,Hx,Wx (v)
dd: paddusw Pq,Qq | 66: paddusw Vx,Hx,Wx (v)
de: pmaxub Pq,Qq | 66: pmaxub Vx,Hx,Wx (v)
df: pandn Pq,Qq | 66: pandn Vx,Hx,Wx (v)
e0: pavgb Pq,Qq | 66: pavgb Vx,Hx,Wx (v)
e1: psraw Pq,Qq | 66: psraw Vx,Hx,Wx (v)
e2: psrad Pq,Qq | 66: psrad Vx,Hx,Wx (v)
e3: pavgw Pq,Qq | 66: pavgw Vx,Hx,Wx (v)
e4: pmulhuw Pq,Qq | 66: pmulhuw Vx,Hx,Wx (v)
e5: pmulhw Pq,Qq | 66: pmulhw Vx,Hx,Wx (v)
e6: | 66: cvttpd2dq Vx,Wpd (v) | f3: cvtdq2pd Vx,Wx (v) | f2: cvtpd2dq Vx,Wpd (v)
e7: movntq Mq,Pq | 66: movntdq Mx,Vx (v)
e8: psubsb Pq,Qq | 66: psubsb Vx,Hx,Wx (v)
e9: psubsw Pq,Qq | 66: psubsw Vx,Hx,Wx (v)
ea: pminsw Pq,Qq | 66: pminsw Vx,Hx,Wx (v)
eb: por Pq,Qq | 66: por Vx,Hx,Wx (v)
ec: paddsb Pq,Qq | 66: paddsb Vx,Hx,Wx (v)
ed: paddsw Pq,Qq | 66: paddsw Vx,Hx,Wx (v)
ee: pmaxsw Pq,Qq | 66: pmaxsw Vx,Hx,Wx (v)
ef: pxor Pq,Qq | 66: pxor Vx,Hx,Wx (v)
f0: | f2: lddqu Vx,Mx (v)
f1: psllw Pq,Qq | 66: psllw Vx,Hx,Wx (v)
f2: pslld Pq,Qq | 66: pslld Vx,Hx,Wx (v)
f3: psllq Pq,Qq | 66: psllq Vx,Hx,Wx (v)
f4: pmuludq Pq,Qq | 66: pmuludq Vx,Hx,Wx (v)
f5: pmaddwd Pq,Qq | 66: pmaddwd Vx,Hx,Wx (v)
f6: psadbw Pq,Qq | 66: psadbw Vx,Hx,Wx (v)
f7: maskmovq Pq,Nq | 66: maskmovdqu Vdq,Udq (v)
f8: psubb Pq,Qq | 66: psubb Vx,Hx,Wx (v)
f9: psubw Pq,Qq | 66: psubw Vx,Hx,Wx (v)
fa: psubd Pq,Qq | 66: psubd Vx,Hx,Wx (v)
fb: psubq Pq,Qq | 66: psubq Vx,Hx,Wx (v)
fc: paddb Pq,Qq | 66: paddb Vx,Hx,Wx (v)
fd: paddw Pq,Qq | 66: paddw Vx,Hx,Wx (v)
fe: paddd Pq,Qq | 66: paddd Vx,Hx,Wx (v)
ff: ud0 Gv,Ev

@0f38
00: pshufb Pq,Qq | 66: pshufb Vx,Hx,Wx (v)
01: phaddw Pq,Qq | 66: phaddw Vx,Hx,Wx (v)
02: phaddd Pq,Qq | 66: phaddd Vx,Hx,Wx (v)
03: phaddsw Pq,Qq | 66: phaddsw Vx,Hx,Wx (v)
04: pmaddubsw Pq,Qq | 66: pmaddubsw Vx,Hx,Wx (v)
05: phsubw Pq,Qq | 66: phsubw Vx,Hx,Wx (v)
06: phsubd Pq,Qq | 66: phsubd Vx,Hx,Wx (v)
07: phsubsw Pq,Qq | 66: phsubsw Vx,Hx,Wx (v)
08: psignb Pq,Qq | 66: psignb Vx,Hx,Wx (v)
09: psignw Pq,Qq | 66: psignw Vx,Hx,Wx (v)
0a: psignd Pq,Qq | 66: psignd Vx,Hx,Wx (v)
0b: pmulhrsw Pq,Qq | 66: pmulhrsw Vx,Hx,Wx (v)
0c: | 66: vpermilps Vx,Hx,Wx (vo)
0d: | 66: vpermilpd Vx,Hx,Wx (vo)
0e: | 66: vtestps Vx,Wx (vo)
0f: | 66: vtestpd Vx,Wx (vo)
10: | 66: pblendvb Vdq,Wdq vpsrlvw Vx,Hx,Wx (v) | f3: vpmovuswb Wx,Vx (eo)
11: | 66: vpsravw Vx,Hx,Wx (eo) | f3: vpmovusdb Wx,Vx (eo)
12: | 66: vpsllvw Vx,Hx,Wx (eo) | f3: vpmovusqb Wx,Vx (eo)
13: | 66: vcvtph2ps Vx,Wx (vo) | f3: vpmovusdw Wx,Vx (eo)
14: | 66: blendvps Vdq,Wdq vprorvd Vx,Hx,Wx (v) | f3: vpmovusqw Wx,Vx (eo)
15: | 66: blendvpd Vdq,Wdq vprolvd Vx,Hx,Wx (v) | f3: vpmovusqd Wx,Vx (eo)
16: | 66: vpermps Vqq,Hqq,Wqq (vo)
17: | 66: ptest Vx,Wx (v)
18: | 66: vbroadcastss Vx,Wd (vo)
19: | 66: vbroadcastsd Vqq,Wq (vo)
1a: | 66: vbroadcastf128 Vqq,Mdq (vo)
1b: | 66: vbroadcastf32x8 Vqq,Mqq (eo)
1c: pabsb Pq,Qq | 66: pabsb Vx,Wx (v)
1d: pabsw Pq,Qq | 66: pabsw Vx,Wx (v)
1e: pabsd Pq,Qq | 66: pabsd Vx,Wx (v)
1f: | 66: vpabsq Vx,Wx (eo)
20: | 66: pmovsxbw Vx,Ux (v) | f3: vpmovswb Wx,Vx (eo)
21: | 66: pmovsxbd Vx,Ux (v) | f3: vpmovsdb Wx,Vx (eo)
22: | 66: pmovsxbq Vx,Ux (v) | f3: vpmovsqb Wx,Vx (eo)
23: | 66: pmovsxwd Vx,Ux (v) | f3: vpmovsdw Wx,Vx (eo)
24: | 66: pmovsxwq Vx,Ux (v) | f3: vpmovsqw Wx,Vx (eo)
25: | 66: pmovsxdq Vx,Ux (v) | f3: vpmovsqd Wx,Vx (eo)
26: | 66: vptestmb Vx,Hx,Wx (eo) | f3: vptestnmb Vx,Hx,Wx (eo)
27: | 66: vptestmd Vx,Hx,Wx (eo) | f3: vptestnmd Vx,Hx,Wx (eo)
28: | 66: pmuldq Vx,Hx,Wx (v) | f3: vpmovm2b Vx,Uw (eo)
29: | 66: pcmpeqq Vx,Hx,Wx (v) | f3: vpmovb2m Vw,Ux (eo)
2a: | 66: movntdqa Vx,Mx (v) | f3: vpbroadcastmb2q Vx,Uw (eo)
2b: | 66: packusdw Vx,Hx,Wx (v)
2c: | 66: vmaskmovps Vx,Hx,Mx vscalefps Vx,Hx,Wx (vo)
2d: | 66: vmaskmovpd Vx,Hx,Mx vscalefss Vx,Hx,Wx (vo)
2e: | 66: vmaskmovps Mx,Hx,Vx (vo)
2f: | 66: vmaskmovpd Mx,Hx,Vx (vo)
30: | 66: pmovzxbw Vx,Ux (v) | f3: vpmovwb Wx,Vx (eo)
31: | 66: pmovzxbd Vx,Ux (v) | f3: vpmovdb Wx,Vx (eo)
32: | 66: pmovzxbq Vx,Ux (v) | f3: vpmovqb Wx,Vx (eo)
33: | 66: pmovzxwd Vx,Ux (v) | f3: vpmovdw Wx,Vx (eo)
34: | 66: pmovzxwq Vx,Ux (v) | f3: vpmovqw Wx,Vx (eo)
35: | 66: pmovzxdq Vx,Ux (v) | f3: vpmovqd Wx,Vx (eo)
36: | 66: vpermd Vqq,Hqq,Wqq (vo)
37: | 66: pcmpgtq Vx,Hx,Wx (v)
38: | 66: pminsb Vx,Hx,Wx (v) | f3: vpmovm2d Vx,Uw (eo)
39: | 66: pminsd Vx,Hx,Wx (v) | f3: vpmovd2m Vw,Ux (eo)
3a: | 66: pminuw Vx,Hx,Wx (v) | f3: vpbroadcastmw2d Vx,Uw (eo)
3b: | 66: pminud Vx,Hx,Wx (v)
3c: | 66: pmaxsb Vx,Hx,Wx (v)
3d: | 66: pmaxsd Vx,Hx,Wx (v)
3e: | 66: pmaxuw Vx,Hx,Wx (v)
3f: | 66: pmaxud Vx,Hx,Wx (v)
40: | 66: pmulld Vx,Hx,Wx (v)
41: | 66: phminposuw Vdq,Wdq (v)
42: | 66: vgetexpps Vx,Wx (eo)
43: | 66: vgetexpss Vx,Hx,Wx (eo)
44: | 66: vplzcntd Vx,Wx (eo)
45: | 66: vpsrlvd Vx,Hx,Wx (vo)
46: | 66: vpsravd Vx,Hx,Wx (vo)
47: | 66: vpsllvd Vx,Hx,Wx (vo)
49: ldtilecfg Mt tilerelease (vo) | 66: sttilecfg Mt (vo) | f2: tilezero Vt (vo)
4b: | 66: tileloaddt1 Vt,Mt (vo) | f3: tilestored Mt,Vt (vo) | f2: tileloadd Vt,Mt (vo)
4c: | 66: vrcp14ps Vx,Wx (eo)
4d: | 66: vrcp14ss Vx,Hx,Wx (eo)
4e: | 66: vrsqrt14ps Vx,Wx (eo)
4f: | 66: vrsqrt14ss Vx,Hx,Wx (eo)
50: vpdpbuud Vx,Hx,Wx (vo) | 66: vpdpbusd Vx,Hx,Wx (vo) | f3: vpdpbsud Vx,Hx,Wx (vo) | f2: vpdpbssd Vx,Hx,Wx (vo)
51: vpdpbuuds Vx,Hx,Wx (vo) | 66: vpdpbusds Vx,Hx,Wx (vo) | f3: vpdpbsuds Vx,Hx,Wx (vo) | f2: vpdpbssds Vx,Hx,Wx (vo)
52: | 66: vpdpwssd Vx,Hx,Wx (vo) | f3: vdpbf16ps Vx,Hx,Wx (eo) | f2: vp4dpwssd Vdqq,Hdqq,Wdq (eo)
53: | 66: vpdpwssds Vx,Hx,Wx (vo) | f2: vp4dpwssds Vdqq,Hdqq,Wdq (eo)
54: | 66: vpopcntb Vx,Wx (eo)
55: | 66: vpopcntd Vx,Wx (eo)
58: | 66: vpbroadcastd Vx,Wx (vo)
59: | 66: vpbroadcastq Vx,Wx (vo)
5a: | 66: vbroadcasti128 Vqq,Mdq (vo)
5b: | 66: vbroadcasti32x8 Vqq,Mqq (eo)
5c: | f3: tdpbf16ps Vt,Wt,Ht (vo) | f2: tdpfp16ps Vt,Wt,Ht (vo)
5e: tdpbuud Vt,Wt,Ht (vo) | 66: tdpbusd Vt,Wt,Ht (vo) | f3: tdpbsud Vt,Wt,Ht (vo) | f2: tdpbssd Vt,Wt,Ht (vo)
62: | 66: vpexpandb Vx,Wx (eo)
63: | 66: vpcompressb Wx,Vx (eo)
64: | 66: vpblendmd Vx,Hx,Wx (eo)
65: | 66: vblendmps Vx,Hx,Wx (eo)
66: | 66: vpblendmb Vx,Hx,Wx (eo)
68: | f2: vp2intersectd Vx,Hx,Wx (eo)
70: | 66: vpshldvw Vx,Hx,Wx (eo)
71: | 66: vpshldvd Vx,Hx,Wx (eo)
72: | 66: vpshrdvw Vx,Hx,Wx (eo) | f3: vcvtneps2bf16 Vx,Wx (vo) | f2: vcvtne2ps2bf16 Vx,Hx,Wx (eo)
73: | 66: vpshrdvd Vx,Hx,Wx (eo)
75: | 66: vpermi2b Vx,Hx,Wx (eo)
76: | 66: vpermi2d Vx,Hx,Wx (eo)
77: | 66: vpermi2ps Vx,Hx,Wx (eo)
78: | 66: vpbroadcastb Vx,Wx (vo)
79: | 66: vpbroadcastw Vx,Wx (vo)
7a: | 66: vpbroadcastb Vx,Rv (eo)
7b: | 66: vpbroadcastw Vx,Rv (eo)
7c: | 66: vpbroadcastd Vx,Rv (eo)
7d: | 66: vpermt2b Vx,Hx,Wx (eo)
7e: | 66: vpermt2d Vx,Hx,Wx (eo)
7f: | 66: vpermt2ps Vx,Hx,Wx (eo)
80: | 66: invept Gy,Mdq
81: | 66: invvpid Gy,Mdq
82: | 66: invpcid Gy,Mdq
83: | 66: vpmultishiftqb Vx,Hx,Wx (eo)
88: | 66: vexpandps Vx,Wx (eo)
89: | 66: vpexpandd Vx,Wx (eo)
8a: | 66: vcompressps Wx,Vx (eo)
8b: | 66: vpcompressd Wx,Vx (eo)
8c: | 66: vpmaskmovd Vx,Hx,Mx (vo)
8d: | 66: vpermb Vx,Hx,Wx (eo)
8e: | 66: vpmaskmovd Mx,Vx,Hx (vo)
8f: | 66: vpshufbitqmb Vx,Hx,Wx (eo)
90: | 66: vpgatherdd Vx,Hx,Wx (vo)
91: | 66: vpgatherqd Vx,Hx,Wx (vo)
92: | 66: vgatherdps Vx,Hx,Wx (vo)
93: | 66: vgatherqps Vx,Hx,Wx (vo)
96: | 66: vfmaddsub132ps Vx,Hx,Wx (vo)
97: | 66: vfmsubadd132ps Vx,Hx,Wx (vo)
98: | 66: vfmadd132ps Vx,Hx,Wx (vo)
99: | 66: vfmadd132ss Vx,Hx,Wx (vo)
9a: | 66: vfmsub132ps Vx,Hx,Wx (vo) | f2: v4fmaddps Vdqq,Hdqq,Wdq (eo)
9b: | 66: vfmsub132ss Vx,Hx,Wx (vo) | f2: v4fmaddss Vdq,Hdq,Wdq (eo)
9c: | 66: vfnmadd132ps Vx,Hx,Wx (vo)
9d: | 66: vfnmadd132ss Vx,Hx,Wx (vo)
9e: | 66: vfnmsub132ps Vx,Hx,Wx (vo)
9f: | 66: vfnmsub132ss Vx,Hx,Wx (vo)
a0: | 66: vpscatterdd Wx,Vx (eo)
a1: | 66: vpscatterqd Wx,Vx (eo)
a2: | 66: vscatterdps Wx,Vx (eo)
a3: | 66: vscatterqps Wx,Vx (eo)
a6: | 66: vfmaddsub213ps Vx,Hx,Wx (vo)
a7: | 66: vfmsubadd213ps Vx,Hx,Wx (vo)
a8: | 66: vfmadd213ps Vx,Hx,Wx (vo)
a9: | 66: vfmadd213ss Vx,Hx,Wx (vo)
aa: | 66: vfmsub213ps Vx,Hx,Wx (vo) | f2: v4fnmaddps Vdqq,Hdqq,Wdq (eo)
ab: | 66: vfmsub213ss Vx,Hx,Wx (vo) | f2: v4fnmaddss Vdq,Hdq,Wdq (eo)
ac: | 66: vfnmadd213ps Vx,Hx,Wx (vo)
ad: | 66: vfnmadd213ss Vx,Hx,Wx (vo)
ae: | 66: vfnmsub213ps Vx,Hx,Wx (vo)
af: | 66: vfnmsub213ss Vx,Hx,Wx (vo)
b0: vcvtneoph2ps Vx,Mx (vo) | 66: vcvtneeph2ps Vx,Mx (vo) | f3: vcvtneebf162ps Vx,Mx (vo) | f2: vcvtneobf162ps Vx,Mx (vo)
b1: | 66: vbcstnesh2ps Vx,Mw (vo) | f3: vbcstnebf162ps Vx,Mw (vo)
b4: | 66: vpmadd52luq Vx,Hx,Wx (vo)
b5: | 66: vpmadd52huq Vx,Hx,Wx (vo)
b6: | 66: vfmaddsub231ps Vx,Hx,Wx (vo)
b7: | 66: vfmsubadd231ps Vx,Hx,Wx (vo)
b8: | 66: vfmadd231ps Vx,Hx,Wx (vo)
b9: | 66: vfmadd231ss Vx,Hx,Wx (vo)
ba: | 66: vfmsub231ps Vx,Hx,Wx (vo)
bb: | 66: vfmsub231ss Vx,Hx,Wx (vo)
bc: | 66: vfnmadd231ps Vx,Hx,Wx (vo)
bd: | 66: vfnmadd231ss Vx,Hx,Wx (vo)
be: | 66: vfnmsub231ps Vx,Hx,Wx (vo)
bf: | 66: vfnmsub231ss Vx,Hx,Wx (vo)
c4: | 66: vpconflictd Vx,Wx (eo)
c6: grp=25 (evex-only)
c7: grp=26 (evex-only)
c8: sha1nexte Vdq,Wdq | 66: vexp2ps Vx,Wx (eo)
c9: sha1msg1 Vdq,Wdq
ca: sha1msg2 Vdq,Wdq | 66: vrcp28ps Vx,Wx (eo)
cb: sha256rnds2 Vdq,Wdq | 66: vrcp28ss Vx,Hx,Wx (eo)
cc: sha256msg1 Vdq,Wdq | 66: vrsqrt28ps Vx,Wx (eo)
cd: sha256msg2 Vdq,Wdq | 66: vrsqrt28ss Vx,Hx,Wx (eo)
cf: | 66: gf2p8mulb Vx,Hx,Wx (v)
d8: | f3: aesencwide128kl M
db: | 66: aesimc Vdq,Wdq (v)
dc: | 66: aesenc Vx,Hx,Wx (v) | f3: aesenc128kl Vdq,M
dd: | 66: aesenclast Vx,Hx,Wx (v) | f3: aesdec128kl Vdq,M
de: | 66: aesdec Vx,Hx,Wx (v) | f3: aesenc256kl Vdq,M
df: | 66: aesdeclast Vx,Hx,Wx (v) | f3: aesdec256kl Vdq,M
e0-ef: | 66: cmpccxadd My,Gy,By (vo)
f0: movbe Gy,My | 66: movbe Gw,Mw | f2: crc32 Gd,Eb
f1: movbe My,Gy | 66: movbe Mw,Gw | f2: crc32 Gd,Ey
f2: andn Gy,By,Ey (vo)
f3: grp=27 (vex-only)
f5: bzhi Gy,Ey,By (vo) | 66: wruss My,Gy | f3: pext Gy,By,Ey (vo) | f2: pdep Gy,By,Ey (vo)
f6: wrss My,Gy | 66: adcx Gy,Ey | f3: adox Gy,Ey | f2: mulx By,Gy,Ey (vo)
f7: bextr Gy,Ey,By (vo) | 66: shlx Gy,Ey,By (vo) | f3: sarx Gy,Ey,By (vo) | f2: shrx Gy,Ey,By (vo)
f8: | 66: movdir64b Gv,Mdqq | f3: enqcmds Gv,Mdqq | f2: enqcmd Gv,Mdqq
f9: movdiri My,Gy
fa: | f3: encodekey128 Gd,Ud
fb: | f3: encodekey256 Gd,Ud
fc: aadd My,Gy | 66: aand My,Gy | f3: axor My,Gy | f2: aor My,Gy

@0f3a
00: | 66: vpermq Vqq,Wqq,Ib (vo)
01: | 66: vpermpd Vqq,Wqq,Ib (vo)
02: | 66: vpblendd Vx,Hx,Wx,Ib (vo)
03: | 66: valignd Vx,Hx,Wx,Ib (eo)
04: | 66: vpermilps Vx,Wx,Ib (vo)
05: | 66: vpermilpd Vx,Wx,Ib (vo)
06: | 66: vperm2f128 Vqq,Hqq,Wqq,Ib (vo)
08: vrndscaleph Vx,Wx,Ib (eo) | 66: roundps Vx,Wx,Ib (v)
09: | 66: roundpd Vx,Wx,Ib (v)
0a: vrndscalesh Vx,Hx,Wx,Ib (eo) | 66: roundss Vss,Wss,Ib (v)
0b: | 66: roundsd Vsd,Wsd,Ib (v)
0c: | 66: blendps Vx,Hx,Wx,Ib (v)
0d: | 66: blendpd Vx,Hx,Wx,Ib (v)
0e: | 66: pblendw Vx,Hx,Wx,Ib (v)
0f: palignr Pq,Qq,Ib | 66: palignr Vx,Hx,Wx,Ib (v)
14: | 66: pextrb Rd/Mb,Vdq,Ib (v)
15: | 66: pextrw Rd/Mw,Vdq,Ib (v)
16: | 66: pextrd Ey,Vdq,Ib (v)
17: | 66: extractps Ed,Vdq,Ib (v)
18: | 66: vinsertf128 Vqq,Hqq,Wqq,Ib (vo)
19: | 66: vextractf128 Wdq,Vqq,Ib (vo)
1a: | 66: vinsertf32x8 Vqq,Hqq,Wqq,Ib (eo)
1b: | 66: vextractf32x8 Wdq,Vqq,Ib (eo)
1d: | 66: vcvtps2ph Wx,Vx,Ib (vo)
1e: | 66: vpcmpud Vx,Hx,Wx,Ib (eo)
1f: | 66: vpcmpd Vx,Hx,Wx,Ib (eo)
20: | 66: pinsrb Vdq,Hdq,Ry/Mb,Ib (v)
21: | 66: insertps Vdq,Hdq,Udq/Md,Ib (v)
22: | 66: pinsrd Vdq,Hdq,Ey,Ib (v)
23: | 66: vshuff32x4 Vx,Hx,Wx,Ib (eo)
25: | 66: vpternlogd Vx,Hx,Wx,Ib (eo)
26: vgetmantph Vx,Wx,Ib (eo) | 66: vgetmantps Vx,Wx,Ib (eo)
27: vgetmantsh Vx,Hx,Wx,Ib (eo) | 66: vgetmantss Vx,Hx,Wx,Ib (eo)
30: | 66: kshiftrb Vk,Uk,Ib (vo)
31: | 66: kshiftrd Vk,Uk,Ib (vo)
32: | 66: kshiftlb Vk,Uk,Ib (vo)
33: | 66: kshiftld Vk,Uk,Ib (vo)
38: | 66: vinserti128 Vqq,Hqq,Wqq,Ib (vo)
39: | 66: vextracti128 Wdq,Vqq,Ib (vo)
3a: | 66: vinserti32x8 Vqq,Hqq,Wqq,Ib (eo)
3b: | 66: vextracti32x8 Wdq,Vqq,Ib (eo)
3e: | 66: vpcmpub Vx,Hx,Wx,Ib (eo)
3f: | 66: vpcmpb Vx,Hx,Wx,Ib (eo)
40: | 66: dpps Vx,Hx,Wx,Ib (v)
41: | 66: dppd Vdq,Hdq,Wdq,Ib (v)
42: | 66: mpsadbw Vx,Hx,Wx,Ib (v)
43: | 66: vshufi32x4 Vx,Hx,Wx,Ib (eo)
44: | 66: pclmulqdq Vdq,Hdq,Wdq,Ib (v)
46: | 66: vperm2i128 Vqq,Hqq,Wqq,Ib (vo)
4a: | 66: vblendvps Vx,Hx,Wx,Lx (vo)
4b: | 66: vblendvpd Vx,Hx,Wx,Lx (vo)
4c: | 66: vpblendvb Vx,Hx,Wx,Lx (vo)
50: | 66: vrangeps Vx,Hx,Wx,Ib (eo)
51: | 66: vrangess Vx,Hx,Wx,Ib (eo)
54: | 66: vfixupimmps Vx,Hx,Wx,Ib (eo)
55: | 66: vfixupimmss Vx,Hx,Wx,Ib (eo)
56: vreduceph Vx,Wx,Ib (eo) | 66: vreduceps Vx,Wx,Ib (eo)
57: vreducesh Vx,Hx,Wx,Ib (eo) | 66: vreducess Vx,Hx,Wx,Ib (eo)
60: | 66: pcmpestrm Vdq,Wdq,Ib (v)
61: | 66: pcmpestri Vdq,Wdq,Ib (v)
62: | 66: pcmpistrm Vdq,Wdq,Ib (v)
63: | 66: pcmpistri Vdq,Wdq,Ib (v)
66: vfpclassph Vk,Wx,Ib (eo) | 66: vfpclassps Vk,Wx,Ib (eo)
67: vfpclasssh Vk,Wx,Ib (eo) | 66: vfpclassss Vk,Wx,Ib (eo)
70: | 66: vpshldw Vx,Hx,Wx,Ib (eo)
71: | 66: vpshldd Vx,Hx,Wx,Ib (eo)
72: | 66: vpshrdw Vx,Hx,Wx,Ib (eo)
73: | 66: vpshrdd Vx,Hx,Wx,Ib (eo)
c2: vcmpph Vk,Hx,Wx,Ib (eo) | f3: vcmpsh Vk,Hx,Wx,Ib (eo)
cc: sha1rnds4 Vdq,Wdq,Ib
ce: | 66: gf2p8affineqb Vx,Hx,Wx,Ib (v)
cf: | 66: gf2p8affineinvqb Vx,Hx,Wx,Ib (v)
df: | 66: aeskeygenassist Vdq,Wdq,Ib (v)
f0: | f3: hreset Ib,R | f2: rorx Gy,Ey,Ib (vo)

@m4
00: add Eb,Gb (eo)
01: add Ev,Gv (eo) (es) | 66: =
02: add Gb,Eb (eo)
03: add Gv,Ev (eo) (es) | 66: =
08: or Eb,Gb (eo)
09: or Ev,Gv (eo) (es) | 66: =
0a: or Gb,Eb (eo)
0b: or Gv,Ev (eo) (es) | 66: =
10: adc Eb,Gb (eo)
11: adc Ev,Gv (eo) (es) | 66: =
12: adc Gb,Eb (eo)
13: adc Gv,Ev (eo) (es) | 66: =
18: sbb Eb,Gb (eo)
19: sbb Ev,Gv (eo) (es) | 66: =
1a: sbb Gb,Eb (eo)
1b: sbb Gv,Ev (eo) (es) | 66: =
20: and Eb,Gb (eo)
21: and Ev,Gv (eo) (es) | 66: =
22: and Gb,Eb (eo)
23: and Gv,Ev (eo) (es) | 66: =
24: shld Ev,Gv,Ib (eo) (es) | 66: =
28: sub Eb,Gb (eo)
29: sub Ev,Gv (eo) (es) | 66: =
2a: sub Gb,Eb (eo)
2b: sub Gv,Ev (eo) (es) | 66: =
2c: shrd Ev,Gv,Ib (eo) (es) | 66: =
30: xor Eb,Gb (eo)
31: xor Ev,Gv (eo) (es) | 66: =
32: xor Gb,Eb (eo)
33: xor Gv,Ev (eo) (es) | 66: =
38: ccmp Eb,Gb (eo)
39: ccmp Ev,Gv (eo) (es) | 66: =
3a: ccmp Gb,Eb (eo)
3b: ccmp Gv,Ev (eo) (es) | 66: =
40-4f: cmovcc Gv,Ev (eo) (es) | 66: = | f2: setzucc Eb (eo)
60: movbe Gv,Ev (eo) (es) | 66: =
61: movbe Ev,Gv (eo) (es) | 66: =
65: | 66: wruss My,Gy (eo)
66: wrss My,Gy (eo) | 66: adcx Gy,Ey (eo) | f3: adox Gy,Ey (eo)
69: imul Gv,Ev,Iz (eo) (es) | 66: =
6b: imul Gv,Ev,Ib (eo) (es) | 66: =
80: grp=1 Eb,Ib (eo)
81: grp=1 Ev,Iz (eo) (es)
83: grp=1 Ev,Ib (eo) (es)
84: ctest Eb,Gb (eo)
85: ctest Ev,Gv (eo) (es) | 66: =
88: popcnt Gv,Ev (eo) (es) | 66: =
8f: pop2 Ev (eo)
a5: shld Ev,Gv,CL (eo) (es) | 66: =
ad: shrd Ev,Gv,CL (eo) (es) | 66: =
af: imul Gv,Ev (eo) (es) | 66: =
c0: grp=3 Eb,Ib (eo)
c1: grp=3 Ev,Ib (eo) (es)
d0: grp=3 Eb,1 (eo)
d1: grp=3 Ev,1 (eo) (es)
d2: grp=3 Eb,CL (eo)
d3: grp=3 Ev,CL (eo) (es)
f0: crc32 Gy,Eb (eo) | f3: invept Gq,Mdq (eo)
f1: crc32 Gy,Ey (eo) | f3: invvpid Gq,Mdq (eo)
f2: | f3: invpcid Gq,Mdq (eo)
f4: tzcnt Gv,Ev (eo) (es) | 66: =
f5: lzcnt Gv,Ev (eo) (es) | 66: =
f6: grp=6 Eb (eo)
f7: grp=7 Ev (eo) (es)
f8: | 66: movdir64b Gv,Mdqq (eo) | f3: enqcmds Gv,Mdqq (eo) | f2: enqcmd Gv,Mdqq (eo)
f9: movdiri My,Gy (eo)
fe: grp=8 Eb (eo)
ff: grp=9 Ev (eo) (es)

@m5
10: | f3: vmovsh Vx,Hx,Wx (eo)
11: | f3: vmovsh Wx,Hx,Vx (eo)
1d: vcvtss2sh Vx,Hx,Wx (eo) | 66: vcvtps2phx Vx,Wx (eo)
2a: | f3: vcvtsi2sh Vx,Hx,Ey (eo)
2c: | f3: vcvttsh2si Gy,Wx (eo)
2d: | f3: vcvtsh2si Gy,Wx (eo)
2e: vucomish Vx,Wx (eo)
2f: vcomish Vx,Wx (eo)
51: vsqrtph Vx,Wx (eo) | f3: vsqrtsh Vx,Hx,Wx (eo)
58: vaddph Vx,Hx,Wx (eo) | f3: vaddsh Vx,Hx,Wx (eo)
59: vmulph Vx,Hx,Wx (eo) | f3: vmulsh Vx,Hx,Wx (eo)
5a: vcvtph2pd Vx,Wx (eo) | 66: vcvtpd2ph Vx,Wx (eo) | f3: vcvtsh2sd Vx,Hx,Wx (eo) | f2: vcvtsd2sh Vx,Hx,Wx (eo)
5b: vcvtdq2ph Vx,Wx (eo) | 66: vcvtph2dq Vx,Wx (eo) | f3: vcvttph2dq Vx,Wx (eo)
5c: vsubph Vx,Hx,Wx (eo) | f3: vsubsh Vx,Hx,Wx (eo)
5d: vminph Vx,Hx,Wx (eo) | f3: vminsh Vx,Hx,Wx (eo)
5e: vdivph Vx,Hx,Wx (eo) | f3: vdivsh Vx,Hx,Wx (eo)
5f: vmaxph Vx,Hx,Wx (eo) | f3: vmaxsh Vx,Hx,Wx (eo)
6e: | 66: vmovw Vx,Ew (eo)
78: vcvttph2udq Vx,Wx (eo) | 66: vcvttph2uqq Vx,Wx (eo) | f3: vcvttsh2usi Gy,Wx (eo)
79: vcvtph2udq Vx,Wx (eo) | 66: vcvtph2uqq Vx,Wx (eo) | f3: vcvtsh2usi Gy,Wx (eo)
7a: | 66: vcvttph2qq Vx,Wx (eo) | f2: vcvtudq2ph Vx,Wx (eo)
7b: | 66: vcvtph2qq Vx,Wx (eo) | f3: vcvtusi2sh Vx,Hx,Ey (eo)
7c: vcvttph2uw Vx,Wx (eo) | 66: vcvttph2w Vx,Wx (eo)
7d: vcvtph2uw Vx,Wx (eo) | 66: vcvtph2w Vx,Wx (eo) | f3: vcvtw2ph Vx,Wx (eo) | f2: vcvtuw2ph Vx,Wx (eo)
7e: | 66: vmovw Ew,Vx (eo)

@m6
13: vcvtsh2ss Vx,Hx,Wx (eo) | 66: vcvtph2psx Vx,Wx (eo)
2c: | 66: vscalefph Vx,Hx,Wx (eo)
2d: | 66: vscalefsh Vx,Hx,Wx (eo)
42: | 66: vgetexpph Vx,Wx (eo)
43: | 66: vgetexpsh Vx,Hx,Wx (eo)
4c: | 66: vrcpph Vx,Wx (eo)
4d: | 66: vrcpsh Vx,Hx,Wx (eo)
4e: | 66: vrsqrtph Vx,Wx (eo)
4f: | 66: vrsqrtsh Vx,Hx,Wx (eo)
56: | f3: vfmaddcph Vx,Hx,Wx (eo) | f2: vfcmaddcph Vx,Hx,Wx (eo)
57: | f3: vfmaddcsh Vx,Hx,Wx (eo) | f2: vfcmaddcsh Vx,Hx,Wx (eo)
96: | 66: vfmaddsub132ph Vx,Hx,Wx (eo)
97: | 66: vfmsubadd132ph Vx,Hx,Wx (eo)
98: | 66: vfmadd132ph Vx,Hx,Wx (eo)
99: | 66: vfmadd132sh Vx,Hx,Wx (eo)
9a: | 66: vfmsub132ph Vx,Hx,Wx (eo)
9b: | 66: vfmsub132sh Vx,Hx,Wx (eo)
9c: | 66: vfnmadd132ph Vx,Hx,Wx (eo)
9d: | 66: vfnmadd132sh Vx,Hx,Wx (eo)
9e: | 66: vfnmsub132ph Vx,Hx,Wx (eo)
9f: | 66: vfnmsub132sh Vx,Hx,Wx (eo)
a6: | 66: vfmaddsub213ph Vx,Hx,Wx (eo)
a7: | 66: vfmsubadd213ph Vx,Hx,Wx (eo)
a8: | 66: vfmadd213ph Vx,Hx,Wx (eo)
a9: | 66: vfmadd213sh Vx,Hx,Wx (eo)
aa: | 66: vfmsub213ph Vx,Hx,Wx (eo)
ab: | 66: vfmsub213sh Vx,Hx,Wx (eo)
ac: | 66: vfnmadd213ph Vx,Hx,Wx (eo)
ad: | 66: vfnmadd213sh Vx,Hx,Wx (eo)
ae: | 66: vfnmsub213ph Vx,Hx,Wx (eo)
af: | 66: vfnmsub213sh Vx,Hx,Wx (eo)
b6: | 66: vfmaddsub231ph Vx,Hx,Wx (eo)
b7: | 66: vfmsubadd231ph Vx,Hx,Wx (eo)
b8: | 66: vfmadd231ph Vx,Hx,Wx (eo)
b9: | 66: vfmadd231sh Vx,Hx,Wx (eo)
ba: | 66: vfmsub231ph Vx,Hx,Wx (eo)
bb: | 66: vfmsub231sh Vx,Hx,Wx (eo)
bc: | 66: vfnmadd231ph Vx,Hx,Wx (eo)
bd: | 66: vfnmadd231sh Vx,Hx,Wx (eo)
be: | 66: vfnmsub231ph Vx,Hx,Wx (eo)
bf: | 66: vfnmsub231sh Vx,Hx,Wx (eo)
d6: | f3: vfmulcph Vx,Hx,Wx (eo) | f2: vfcmulcph Vx,Hx,Wx (eo)
d7: | f3: vfmulcsh Vx,Hx,Wx (eo) | f2: vfcmulcsh Vx,Hx,Wx (eo)

@m7
f8: | f3: uwrmsr Rq,Id (v) | f2: urdmsr Rq,Id (v)

@xop8
85: vpmacssww Vx,Hx,Wx,Lx (v)
86: vpmacsswd Vx,Hx,Wx,Lx (v)
87: vpmacssdql Vx,Hx,Wx,Lx (v)
8e: vpmacssdd Vx,Hx,Wx,Lx (v)
8f: vpmacssdqh Vx,Hx,Wx,Lx (v)
95: vpmacsww Vx,Hx,Wx,Lx (v)
96: vpmacswd Vx,Hx,Wx,Lx (v)
97: vpmacsdql Vx,Hx,Wx,Lx (v)
9e: vpmacsdd Vx,Hx,Wx,Lx (v)
9f: vpmacsdqh Vx,Hx,Wx,Lx (v)
a2: vpcmov Vx,Hx,Wx,Lx (v)
a3: vpperm Vx,Hx,Wx,Lx (v)
a6: vpmadcsswd Vx,Hx,Wx,Lx (v)
b6: vpmadcswd Vx,Hx,Wx,Lx (v)
c0: vprotb Vx,Wx,Ib (v)
c1: vprotw Vx,Wx,Ib (v)
c2: vprotd Vx,Wx,Ib (v)
c3: vprotq Vx,Wx,Ib (v)
cc: vpcomb Vx,Hx,Wx,Ib (v)
cd: vpcomw Vx,Hx,Wx,Ib (v)
ce: vpcomd Vx,Hx,Wx,Ib (v)
cf: vpcomq Vx,Hx,Wx,Ib (v)
ec: vpcomub Vx,Hx,Wx,Ib (v)
ed: vpcomuw Vx,Hx,Wx,Ib (v)
ee: vpcomud Vx,Hx,Wx,Ib (v)
ef: vpcomuq Vx,Hx,Wx,Ib (v)

@xop9
01: grp=28 (v)
02: grp=29 (v)
12: grp=30 (v)
80: vfrczps Vx,Wx (v)
81: vfrczpd Vx,Wx (v)
82: vfrczss Vx,Wx (v)
83: vfrczsd Vx,Wx (v)
90: vprotb Vx,Wx,Hx (v)
91: vprotw Vx,Wx,Hx (v)
92: vprotd Vx,Wx,Hx (v)
93: vprotq Vx,Wx,Hx (v)
94: vpshlb Vx,Wx,Hx (v)
95: vpshlw Vx,Wx,Hx (v)
96: vpshld Vx,Wx,Hx (v)
97: vpshlq Vx,Wx,Hx (v)
98: vpshab Vx,Wx,Hx (v)
99: vpshaw Vx,Wx,Hx (v)
9a: vpshad Vx,Wx,Hx (v)
9b: vpshaq Vx,Wx,Hx (v)
c1: vphaddbw Vx,Wx (v)
c2: vphaddbd Vx,Wx (v)
c3: vphaddbq Vx,Wx (v)
c6: vphaddwd Vx,Wx (v)
c7: vphaddwq Vx,Wx (v)
cb: vphadddq Vx,Wx (v)
d1: vphaddubw Vx,Wx (v)
d2: vphaddubd Vx,Wx (v)
d3: vphaddubq Vx,Wx (v)
d6: vphadduwd Vx,Wx (v)
d7: vphadduwq Vx,Wx (v)
db: vphaddudq Vx,Wx (v)
e1: vphsubbw Vx,Wx (v)
e2: vphsubwd Vx,Wx (v)
e3: vphsubdq Vx,Wx (v)

@xop10
10: bextr Gy,Ey,Id (v)
12: grp=31 (v)

@g4
/0: mov Eb,Ib
/7: xabort Ib
@g5
/0: mov Ev,Iz
/7: xbegin Jz
@g6
/0: test Eb,Ib
/2: not
/3: neg
/4: mul
/5: imul
/6: div
/7: idiv
@g7
/0: test Ev,Iz
/2: not
/3: neg
/4: mul
/5: imul
/6: div
/7: idiv
@g8
/0: inc Eb
/1: dec Eb
@g9
/0: inc Ev
/1: dec Ev
/2: call Ev (f64)
/3: callf Mp
/4: jmp Ev (f64)
/5: jmpf Mp
/6: push Ev (d64)
@g10
/0: sldt Rv/Mw
/1: str Rv/Mw
/2: lldt Ew
/3: ltr Ew
/4: verr Ew
/5: verw Ew
/6: | f2: lkgs Ew
@g11
/0: sgdt Ms
/1: sidt Ms
/2: lgdt Ms
/3: lidt Ms
/4: smsw Mw
/5: | f3: rstorssp Mq
/6: lmsw Ew
/7: invlpg Mb
@g13
/0: prefetchnta Mb
/1: prefetcht0 Mb
/2: prefetcht1 Mb
/3: prefetcht2 Mb
@g14
/0: cldemote Mb
@g15
/1: nop | f3: rdssp Ry
/7: nop | f3: endbr
@g16
/2: psrlw Nq,Ib | 66: psrlw Hx,Ux,Ib (v)
/4: psraw Nq,Ib | 66: psraw Hx,Ux,Ib (v)
/6: psllw Nq,Ib | 66: psllw Hx,Ux,Ib (v)
@g17
/0: | 66: vprord Hx,Wx,Ib (eo)
/1: | 66: vprold Hx,Wx,Ib (eo)
/2: psrld Nq,Ib | 66: psrld Hx,Ux,Ib (v)
/4: psrad Nq,Ib | 66: psrad Hx,Ux,Ib (v)
/6: pslld Nq,Ib | 66: pslld Hx,Ux,Ib (v)
@g18
/2: psrlq Nq,Ib | 66: psrlq Hx,Ux,Ib (v)
/3: | 66: psrldq Hx,Ux,Ib (v)
/6: psllq Nq,Ib | 66: psllq Hx,Ux,Ib (v)
/7: | 66: pslldq Hx,Ux,Ib (v)
@g21
/0: fxsave M | f3: rdfsbase Ry
/1: fxrstor M | f3: rdgsbase Ry
/2: ldmxcsr Md (v) | f3: wrfsbase Ry
/3: stmxcsr Md (v) | f3: wrgsbase Ry
/4: xsave M | f3: ptwrite Ey
/5: xrstor M lfence | f3: incssp Ry
/6: xsaveopt M mfence | 66: clwb Mb tpause Ry | f3: umonitor Rv | f2: umwait Ry
/7: clflush Mb sfence | 66: clflushopt Mb
@g24
/1: cmpxchg8b Mq
/3: xrstors M
/4: xsavec M
/5: xsaves M
/6: vmptrld Mq rdrand Rv | 66: vmclear Mq | f3: vmxon Mq senduipi Rq
/7: vmptrst Mq rdseed Rv | f3: rdpid Ry
@g25
/1: | 66: vgatherpf0dps Mx (eo)
/2: | 66: vgatherpf1dps Mx (eo)
/5: | 66: vscatterpf0dps Mx (eo)
/6: | 66: vscatterpf1dps Mx (eo)
@g26
/1: | 66: vgatherpf0qps Mx (eo)
/2: | 66: vgatherpf1qps Mx (eo)
/5: | 66: vscatterpf0qps Mx (eo)
/6: | 66: vscatterpf1qps Mx (eo)
@g27
/1: blsr By,Ey (vo)
/2: blsmsk By,Ey (vo)
/3: blsi By,Ey (vo)
@g28
/1: blcfill By,Ey (v)
/2: blsfill By,Ey (v)
/3: blcs By,Ey (v)
/4: tzmsk By,Ey (v)
/5: blcic By,Ey (v)
/6: blsic By,Ey (v)
/7: t1mskc By,Ey (v)
@g29
/1: blcmsk By,Ey (v)
/6: blci By,Ey (v)
@g30
/0: llwpcb Ry (v)
/1: slwpcb Ry (v)
@g31
/0: lwpins By,Ed,Id (v)
/1: lwpval By,Ed,Id (v)
)listing";

// ---- Where each table lives -------------------------------------------------

// Indices into insn_attr_table_set::opcode.
constexpr int two_byte_tables = 0;     // 4 tables, by prefix id
// Each escape id owns four consecutive tables, one per prefix id. init_attr_table_pointers
// computes the same place as (escape - 1) * 4 + p, so escape 2 must start at 4 and escape 3 at 8;
// moving these bases means changing that formula too.
constexpr int map_0f38_tables = 4;     // 4
constexpr int map_0f3a_tables = 8;     // 4
// Map 5 therefore starts at 12 + 4 = 16 and map 6 at 20, which ends at 23, just below map7_tables.
constexpr int evex_map4_tables = 12;   // 4 each for maps 4, 5, 6
// There is no table for pp 1, so the three entries are 24 for pp 0, 25 for pp 2 and 26 for pp 3.
// parse_section and init_attr_table_pointers both spell out this gap and must agree on it.
constexpr int map7_tables = 24;        // pp 0, 2, 3
// One table per XOP map and no prefix variants: map 8 is at 27, map 9 at 28 and map 10 at 29.
constexpr int xop_tables = 27;         // maps 8, 9, 10

// The group tables, in the order of insn_attr_table_set::group.
struct group_table_slot {
  // The id that grp=N puts into an opcode's word.
  u8 group;
  // The prefix id of the column stored in this table: 0 for none, 1 for 0x66, 2 for 0xf3, 3 for
  // 0xf2.
  u8 prefix;
};
// The position of a pair in this list is its index in insn_attr_table_set::group. The builder and
// init_attr_table_pointers both go through the list, so they stay in step when it changes. A pair
// missing here means that a listing line with that column is rejected: group 11 has prefixes 0 and
// 2, so its section may use an f3 column but no 66 column. A group needs its prefix 0 entry to
// have a section at all.
constexpr group_table_slot group_table_slots[group_table_count] = {
    {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {10, 3}, {11, 0},
    {11, 2}, {13, 0}, {14, 0}, {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0}, {17, 1},
    {18, 0}, {18, 1}, {21, 0}, {21, 1}, {21, 2}, {21, 3}, {24, 0}, {24, 1}, {24, 2},
    {25, 0}, {25, 1}, {26, 0}, {26, 1}, {27, 0}, {28, 0}, {29, 0}, {30, 0}, {31, 0},
};

// Linear search for the pair, for example 7 for group 10 with prefix 3.
constexpr int group_table_index(u32 group, u32 prefix) {
  for (int i = 0; i < group_table_count; ++i)
    if (group_table_slots[i].group == group && group_table_slots[i].prefix == prefix) return i;
  // The caller stores this -1 in section::tables, where it marks a column the section may not use.
  return -1;
}

// ---- The builder ------------------------------------------------------------

// Set on every word a line defines, cleared before the tables are used (the
// bit is always 0 in a finished word).
constexpr u32 defined_mark = 1u << 24;

// What build_tables returns: the finished tables and the outcome of the parse in one value, since
// a constant expression has no other way to report where it stopped.
struct built_tables {
  opcode_attr_table one_byte;
  insn_attr_table_set set;
  int error_line;  // first line of the listing the builder rejected, 0 = none
};

// A view of n characters inside the listing. It owns nothing and has no terminator, so the length
// has to be carried along and code must test an index against n before reading.
struct text {
  const char* p;
  int n;
  // No bounds check: an index past n but still inside the listing would quietly read the next
  // token's characters.
  constexpr char operator[](int i) const { return p[i]; }
  // Compares with a terminated literal and demands equal length as well as equal characters. The
  // view 0f3a is not "0f": the loop passes both characters and ends at i = 2, but n is 4. A view
  // shorter than the literal fails inside the loop before anything past its end is read.
  constexpr bool is(const char* s) const {
    int i = 0;
    for (; s[i] != 0; ++i)
      if (i >= n || p[i] != s[i]) return false;
    return i == n;
  }
};

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Takes lowercase digits only, so a position written 0F gives -1 for its second character and the
// line is rejected.
constexpr int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Moves an immediate kind into its field of the attribute word. The kinds are numbers, not single
// bits, so OR-ing two different ones into a word would produce some other kind; add_operand counts
// immediates to prevent that.
constexpr u32 imm_word(u32 kind) { return kind << insn_attr::imm_kind_shift; }

// One operand of an operand list; false when it is not understood.
constexpr bool add_operand(text op, u32& word, int& immediates) {
  // An empty operand comes from a doubled, leading or trailing comma, as in "Eb,,Ib", and rejects
  // the line.
  if (op.n == 0) return false;
  char method = op[0];
  // An addressing operand is one capital letter, alone or followed by a lowercase size: M and Eb
  // qualify. AL, CL and DX have a capital in second place, rAX starts in lowercase and 1 is no
  // letter, so these count as fixed operands that take no instruction bytes. In Rd/Mb the first
  // two characters decide and the part after the slash is not looked at.
  bool addressing = is_upper(method) && (op.n == 1 || is_lower(op[1]));
  if (!addressing) return true;  // a register name or a constant such as 1
  // What follows the method letter. It matters for the immediate-like methods I, J, A and L; the
  // other cases ignore it.
  text size{op.p + 1, op.n - 1};
  // Stays 0 until a known size is found, which the check after the switch uses to tell a good
  // operand from a mistyped one.
  u32 imm = 0;
  switch (method) {
    // These methods take a register or memory operand from the ModRM byte. Eb,Gb sets the bit
    // twice, which is harmless because both operands share one ModRM byte.
    case 'C': case 'D': case 'E': case 'G': case 'K': case 'M': case 'N':
    case 'P': case 'Q': case 'R': case 'S': case 'T': case 'U': case 'V': case 'W':
      word |= insn_attr::has_modrm_bit;
      return true;
    // These operands come from the VEX.vvvv field, from the flags or from the implied string
    // registers, so they add no bytes to the instruction and leave the word alone.
    case 'B': case 'F': case 'H': case 'X': case 'Y':
      return true;
    // The address follows the opcode directly, without a ModRM byte. It has its own bit and does
    // not count as an immediate.
    case 'O':
      word |= insn_attr::moffset_bit;
      return true;
    // The suffix picks the kind of immediate; a suffix outside this list leaves imm at 0 and
    // rejects the line.
    case 'I':
      if (size.is("b")) imm = imm_kind_byte;
      else if (size.is("w")) imm = imm_kind_word;
      else if (size.is("d")) imm = imm_kind_dword;
      else if (size.is("q")) imm = imm_kind_qword;
      else if (size.is("z")) imm = imm_kind_word_or_dword;
      else if (size.is("v")) imm = imm_kind_full;
      break;
    // A relative branch offset occupies the instruction like an immediate of the same size, so Jb
    // and Jz reuse those kinds.
    case 'J':
      if (size.is("b")) imm = imm_kind_byte;
      else if (size.is("z")) imm = imm_kind_word_or_dword;
      break;
    case 'A':
      if (size.is("p")) imm = imm_kind_far_pointer;
      break;
    // The register number sits in an immediate byte, so for the length of the instruction Lx is
    // the same as Ib.
    case 'L':
      if (size.is("x")) imm = imm_kind_byte;
      break;
    default:
      break;
  }
  // Reached with 0 for an unknown method letter or an unknown size, such as Zb or Ik. Refusing it
  // turns a typing mistake into a build error instead of a wrong instruction length.
  if (imm == 0) return false;
  // The kind field has room for one immediate, and a second one has just a flag, which implies a
  // byte. enter Iw,Ib stores the word kind first and then sets second_imm_bit. A third immediate,
  // or a second one that is not a byte, cannot be expressed and rejects the line.
  if (immediates == 0) {
    word |= imm_word(imm);
  } else if (immediates == 1 && imm == imm_kind_byte) {
    word |= insn_attr::second_imm_bit;
  } else {
    return false;
  }
  // The count belongs to the column; parse_line sets it back to 0 when the next column starts.
  ++immediates;
  return true;
}

// Adds the bits of one parenthesised flag. (d64) and (f64) set the same bit, so the finished word
// does not tell them apart. (vo) and (eo) include the general VEX permission, while (vex-only) and
// (evex-only) leave it out. An unknown flag returns false and so rejects the line.
constexpr bool add_flag(text t, u32& word) {
  if (t.is("(d64)") || t.is("(f64)")) word |= insn_attr::force64_bit;
  else if (t.is("(i64)")) word |= insn_attr::invalid64_bit;
  else if (t.is("(v)")) word |= insn_attr::vex_ok_bit;
  else if (t.is("(vo)")) word |= insn_attr::vex_ok_bit | insn_attr::vex_only_bit;
  else if (t.is("(eo)")) word |= insn_attr::vex_ok_bit | insn_attr::evex_only_bit;
  else if (t.is("(vex-only)")) word |= insn_attr::vex_only_bit;
  else if (t.is("(evex-only)")) word |= insn_attr::evex_only_bit;
  else if (t.is("(es)")) word |= insn_attr::evex_scalable_bit;
  else return false;
  return true;
}

// Reads one or two decimal digits and returns -1 for an empty, longer or non-numeric text. The
// range is left to the callers: "31" gives 31 and "0" gives 0, which grp, esc and the section
// names then refuse.
constexpr int decimal(text t) {
  if (t.n == 0 || t.n > 2) return -1;
  int v = 0;
  for (int i = 0; i < t.n; ++i) {
    if (!is_digit(t[i])) return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// The index of a name in this list is the value stored in the word's prefix field, so the order is
// part of the table format and not a matter of taste. The first three, 66, f3 and f2, get 1, 2 and
// 3, the same numbers as their prefix ids.
constexpr u32 prefix_kind_named(text t) {
  constexpr const char* names[] = {"",   "66", "f3", "f2",  "f0",   "2e",   "3e",   "26",  "64",
                                   "65", "36", "67", "rex", "vex2", "vex3", "evex", "rex2", "xop"};
  // Starts at 1 because 0 in the prefix field means that the opcode is no prefix; it also serves
  // as the "not found" result.
  for (u32 k = 1; k < sizeof(names) / sizeof(names[0]); ++k)
    if (t.is(names[k])) return k;
  return 0;
}

// Handles the key=value tokens. The text must contain an equals sign, which add_token has checked;
// without one the value's length would come out as -1.
constexpr bool add_setting(text t, u32& word) {
  int eq = 0;
  while (eq < t.n && t[eq] != '=') ++eq;
  text key{t.p, eq};
  text value{t.p + eq + 1, t.n - eq - 1};
  if (key.is("grp")) {
    int g = decimal(value);
    // Ids 1 to 31 are valid, since 0 means no group and group_attr_tables has 32 rows. A second
    // grp in the same column is refused because OR-ing two ids gives a third: 1 and 2 would become
    // 3.
    if (g < 1 || g > 31 || (word & insn_attr::group_mask) != 0) return false;
    // The ModRM bit comes with the group because the member is chosen by ModRM.reg. That is why a
    // line such as "0f 00: grp=10" needs no operands of its own.
    word |= (static_cast<u32>(g) << insn_attr::group_shift) | insn_attr::has_modrm_bit;
    return true;
  }
  if (key.is("esc")) {
    int e = decimal(value);
    // The id selects a row of escape_attr_tables: 1 for 0x0f, 2 for 0x0f 0x38 and 3 for 0x0f 0x3a.
    if (e < 1 || e > 3) return false;
    word |= static_cast<u32>(e) << insn_attr::escape_shift;
    return true;
  }
  if (key.is("pfx")) {
    u32 k = prefix_kind_named(value);
    if (k == 0) return false;
    // The prefix kind occupies the lowest bits, so it goes in without a shift. Other tokens may
    // share the column: c4 is both pfx=vex3 and les Gz,Mp, and its word holds the prefix kind as
    // well as the ModRM bit.
    word |= k;
    return true;
  }
  return false;
}

// Sorts a token by its characters and passes it on: a leading parenthesis means a flag, an equals
// sign a setting, a capital or a comma an operand list, and what remains must look like a
// mnemonic. The order of the tests matters, since a setting or flag may contain characters that a
// later test would accept. t must not be empty; parse_line cuts its tokens so that they hold at
// least one character.
constexpr bool add_token(text t, u32& word, int& immediates) {
  if (t[0] == '(') return add_flag(t, word);
  bool has_eq = false, has_upper = false, has_comma = false, has_digit = false;
  // True while each character is one a mnemonic may have. It catches stray punctuation that none
  // of the other tests recognises.
  bool plain = true;
  for (int i = 0; i < t.n; ++i) {
    char c = t[i];
    has_eq |= c == '=';
    has_upper |= is_upper(c);
    has_comma |= c == ',';
    has_digit |= is_digit(c);
    plain &= is_lower(c) || is_digit(c) || c == '/' || c == '_';
  }
  if (has_eq) return add_setting(t, word);
  // A digit alone does not make an operand list, or cvtps2pd and x87 would be taken for one. It
  // counts only when the token does not start with a lowercase letter.
  if (has_upper || has_comma || (has_digit && !is_lower(t[0]))) {
    int start = 0;
    // Runs one step past the last character so that the final operand, which has no comma after
    // it, is handled as well. The end test comes first in the condition, so t[i] is not read at i
    // == t.n. Ev,Iz is cut into Ev, which sets the ModRM bit, and Iz, which sets the word-or-dword
    // kind.
    for (int i = 0; i <= t.n; ++i) {
      if (i == t.n || t[i] == ',') {
        if (!add_operand(text{t.p + start, i - start}, word, immediates)) return false;
        start = i + 1;
      }
    }
    return true;
  }
  return plain && is_lower(t[0]);  // a mnemonic
}

// Which table of the current section a column (0 = no prefix, 1-3 = 0x66,
// 0xf3, 0xf2) goes to: an opcode table index, a group table index, or -1.
struct section {
  int kind = 0;      // 0 none, 1 one-byte map, 2 opcode map, 3 group
  // A -1 forbids the column: parse_line rejects a line that fills it.
  int tables[4] = {-1, -1, -1, -1};
  int rex2_rule = 0; // 1 one-byte map, 2 two-byte map
};

// Turns the name after the @ into the table indices for the lines that follow. False for an
// unknown name, which stops the build at the header line.
constexpr bool parse_section(text name, section& s) {
  // Starts from a clean section, because several branches set only some of the fields. Without
  // this, @xop8 would keep the f3 and f2 tables of the @m7 section before it, and @0f38 would
  // inherit the REX2 rule of @0f.
  s = section{};
  // For the maps that have consecutive tables for all four prefix ids.
  auto maps = [&](int first, int count) {
    s.kind = 2;
    for (int i = 0; i < count; ++i) s.tables[i] = first + i;
  };
  if (name.is("1")) {
    s.kind = 1;
    // Any value from 0 up would do: it only permits the first column, and slot ignores the index
    // for this kind. The other three stay -1, so the one-byte map accepts no prefix columns.
    s.tables[0] = 0;
    s.rex2_rule = 1;
  } else if (name.is("0f")) {
    maps(two_byte_tables, 4);
    s.rex2_rule = 2;
  } else if (name.is("0f38")) {
    maps(map_0f38_tables, 4);
  } else if (name.is("0f3a")) {
    maps(map_0f3a_tables, 4);
  } else if (name.is("m4") || name.is("m5") || name.is("m6")) {
    // The digit gives the offset: m5 yields 12 + 4 * 1 = 16, hence tables 16 to 19.
    maps(evex_map4_tables + 4 * (name[1] - '4'), 4);
  } else if (name.is("m7")) {
    s.kind = 2;
    // The entry for the 0x66 column stays -1 because map 7 has no such table, so a 66 column in
    // this section is an error.
    s.tables[0] = map7_tables;
    s.tables[2] = map7_tables + 1;
    s.tables[3] = map7_tables + 2;
  } else if (name.is("xop8") || name.is("xop9") || name.is("xop10")) {
    s.kind = 2;
    // xop10 is the one name with five characters and gets offset 2; for the others the digit gives
    // 0 or 1. The results are tables 27, 28 and 29.
    s.tables[0] = xop_tables + (name.n == 5 ? 2 : name[3] - '8');
  } else if (name.n >= 2 && name[0] == 'g') {
    int g = decimal(text{name.p + 1, name.n - 1});
    if (g < 1 || g > 31) return false;
    s.kind = 3;
    // Pairs without a table come back as -1, which limits the group's lines to the columns listed
    // in group_table_slots.
    for (u32 p = 0; p < 4; ++p) s.tables[p] = group_table_index(static_cast<u32>(g), p);
    if (s.tables[0] < 0) return false;  // a group without tables lists no members
  } else {
    return false;
  }
  return true;
}

// Finds the word that a position of the current section stands for. Positions run from 0 to 255 in
// the maps and from 0 to 7 in a group. The table index must be one the section permits, which
// parse_line checks before it calls.
constexpr insn_attr& slot(built_tables& b, const section& s, int table, int position) {
  if (s.kind == 1) return b.one_byte.entry[position];
  if (s.kind == 2) return b.set.opcode[table].entry[position];
  return b.set.group[table].entry[position];
}

// One listing line after its position: the columns. False on any error.
constexpr bool parse_line(built_tables& b, const section& s, int first, int last, text rest) {
  u32 words[4] = {0, 0, 0, 0};
  // The first column counts as present even if it is empty, since its word has to carry the
  // prefix_variants flag for the other columns.
  bool present[4] = {true, false, false, false};
  int column = 0;
  int immediates = 0;
  bool column_empty = true;
  // Kept apart from column_empty because the first column may be empty when variants follow, while
  // a variant column may not.
  bool first_empty = true;
  int i = 0;
  while (true) {
    while (i < rest.n && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    // A # starts a comment only where a token would begin; inside a token it is an ordinary
    // character that add_token refuses.
    if (i >= rest.n || rest[i] == '#') break;
    int start = i;
    while (i < rest.n && rest[i] != ' ' && rest[i] != '\t') ++i;
    text t{rest.p + start, i - start};
    if (t.is("|")) {
      // The next token names the variant column.
      while (i < rest.n && rest[i] == ' ') ++i;
      int vstart = i;
      while (i < rest.n && rest[i] != ' ' && rest[i] != '\t') ++i;
      text v{rest.p + vstart, i - vstart};
      // A missing or misspelt column name gives -1 and falls under the next check.
      int next = v.is("66:") ? 1 : v.is("f3:") ? 2 : v.is("f2:") ? 3 : -1;
      // Columns must come in the order 66, f3, f2. next <= column refuses a repeated or backward
      // column and also the -1 of an unknown name. The second half refuses a variant column left
      // empty before another bar.
      if (next <= column || (column > 0 && column_empty)) return false;
      if (column == 0) first_empty = column_empty;
      column = next;
      present[column] = true;
      // Each column describes an instruction of its own. In "pshufw Pq,Qq,Ib | 66: pshufd
      // Vx,Wx,Ib" the second Ib must again be a first immediate, not a second one.
      immediates = 0;
      column_empty = true;
      continue;
    }
    column_empty = false;
    if (t.is("=")) {
      // There is nothing yet to repeat in the first column.
      if (column == 0) return false;
      // words[0] is complete here, as its column has ended, but it does not have
      // prefix_variants_bit yet, so the copy does not inherit that flag. In "cmovno Gv,Ev kandw
      // (v) | 66: = kandb" the second column gets the ModRM bit and the VEX permission.
      words[column] |= words[0];
      continue;
    }
    if (!add_token(t, words[column], immediates)) return false;
  }
  // A line without a bar never passed the place in the loop that records this.
  if (column == 0) first_empty = column_empty;
  // The loop checks a variant only when another one follows, so an empty last column, such as a
  // closing "| 66:", has to be caught here.
  if (column > 0 && column_empty) return false;
  bool variants = column > 0;
  // A position followed by nothing at all is refused, but a mnemonic alone is enough: "05:
  // syscall" is a valid line whose word has no attribute bits.
  if (first_empty && !variants) return false;
  // Tells escape_attr and group_attr that the first table does not settle the matter and that a
  // prefix selects another one. Without the flag they use the first column whatever the prefix is.
  if (variants) words[0] |= insn_attr::prefix_variants_bit;

  for (int pos = first; pos <= last; ++pos) {
    for (int c = 0; c < 4; ++c) {
      if (!present[c]) continue;
      if (s.tables[c] < 0) return false;
      // A fresh copy for each position, because the REX2 rule below depends on the position and a
      // bit set for one must not carry over to the next in the range.
      u32 w = words[c];
      // Looks at the row, the high half of the opcode: 0x70 to 0x7f, 0xa0 to 0xaf and 0xe0 to
      // 0xef. The rule is tied to the first column, the only one the one-byte map has.
      if (c == 0 && s.rex2_rule == 1 && ((pos >> 4) == 0x7 || (pos >> 4) == 0xa || (pos >> 4) == 0xe))
        w |= insn_attr::no_rex2_bit;
      // The two-byte rule covers half of row 3, so it needs a range for 0x30 to 0x37 and a row
      // test for 0x80 to 0x8f. The variant columns do not get the bit.
      if (c == 0 && s.rex2_rule == 2 && ((pos >= 0x30 && pos <= 0x37) || (pos >> 4) == 0x8))
        w |= insn_attr::no_rex2_bit;
      insn_attr& a = slot(b, s, s.tables[c], pos);
      // The mark is needed because a word of 0 is a valid entry: without it a second line for
      // syscall could not be told from the first. Overlapping ranges are caught in the same way,
      // so a 41 line after 40-4f in one section is an error.
      if (a.word & defined_mark) return false;  // listed twice
      a.word = w | defined_mark;
    }
  }
  return true;
}

// Walks the listing line by line. A header line sets s, and each later line is cut into a position
// range and columns and handed to parse_line with that section. The first bad line ends the work
// with its number in error_line; the static_assert on it then stops the build, so the half-filled
// tables returned in that case are not used.
constexpr built_tables build_tables(const char* listing, int length) {
  // Everything starts at 0, which is also what a position without a line keeps; the lookups return
  // that word for it.
  built_tables b{};
  section s{};
  int line = 1;
  int i = 0;
  while (i < length) {
    int eol = i;
    while (eol < length && listing[eol] != '\n') ++eol;
    text l{listing + i, eol - i};
    int k = 0;
    while (k < l.n && (l[k] == ' ' || l[k] == '\t')) ++k;
    // Blank and comment lines are skipped but still counted, so error_line matches the lines as
    // one sees them in the listing.
    if (k < l.n && l[k] != '#') {
      // Stays false when a line comes before the first section header or its position cannot be
      // read.
      bool ok = false;
      if (l[k] == '@') {
        // The name ends at a space or a #, so a comment may follow the header.
        int e = k + 1;
        while (e < l.n && l[e] != ' ' && l[e] != '#') ++e;
        ok = parse_section(text{l.p + k + 1, e - k - 1}, s);
      } else if (s.kind != 0) {
        int first = -1, last = -1;
        if (s.kind == 3) {
          // A group position is a slash and one digit from 0 to 7, as ModRM.reg has three bits.
          // The length test also guarantees a character after the digit, where the colon has to
          // be.
          if (k + 2 < l.n && l[k] == '/' && l[k + 1] >= '0' && l[k + 1] <= '7') {
            first = last = l[k + 1] - '0';
            k += 2;
            if (k + 1 < l.n && l[k] == '-' && l[k + 1] >= '0' && l[k + 1] <= '7') {
              last = l[k + 1] - '0';
              k += 2;
            }
          }
        } else if (k + 2 < l.n && hex_digit(l[k]) >= 0 && hex_digit(l[k + 1]) >= 0) {
          // Both hex digits are required. "4c-4f" gives first = 4 * 16 + 12 = 0x4c here and last =
          // 0x4f below; a single opcode leaves both equal.
          first = last = hex_digit(l[k]) * 16 + hex_digit(l[k + 1]);
          k += 2;
          if (k + 2 < l.n && l[k] == '-' && hex_digit(l[k + 1]) >= 0 && hex_digit(l[k + 2]) >= 0) {
            last = hex_digit(l[k + 1]) * 16 + hex_digit(l[k + 2]);
            k += 3;
          }
        }
        // Refuses an unread position, a range that runs backwards and a position not directly
        // followed by a colon. Only the text after the colon goes to parse_line.
        if (first >= 0 && last >= first && k < l.n && l[k] == ':')
          ok = parse_line(b, s, first, last, text{l.p + k + 1, l.n - k - 1});
      }
      if (!ok) {
        b.error_line = line;
        return b;
      }
    }
    // Steps over the newline. On a last line without one this passes length and ends the loop.
    i = eol + 1;
    ++line;
  }
  // The marks have done their work once the whole listing has been read. They must go before the
  // tables are used, because the lookups return words unchanged and group_attr combines two of
  // them.
  for (insn_attr& a : b.one_byte.entry) a.word &= ~defined_mark;
  for (opcode_attr_table& t : b.set.opcode)
    for (insn_attr& a : t.entry) a.word &= ~defined_mark;
  for (group_attr_table& t : b.set.group)
    for (insn_attr& a : t.entry) a.word &= ~defined_mark;
  return b;
}

// Being constexpr, this forces the parse to happen in the compiler. The - 1 leaves out the
// string's terminating zero, which would otherwise be read as a last line and rejected.
constexpr built_tables built = build_tables(attr_listing, sizeof(attr_listing) - 1);

// A rejected listing line shows up in the error as listing_line_rejected<N>
// (N counted from the opening of the raw string).
template <int line>
constexpr bool listing_line_rejected() {
  static_assert(line == 0, "the opcode listing has a line the builder rejects");
  return true;
}
// The line number is passed as a template argument because the text of a static_assert cannot
// contain a computed number, whereas the name of the instantiated template shows it.
static_assert(listing_line_rejected<built.error_line>());

}  // namespace

// constinit makes the compiler refuse this if it would need code at start-up, so the table is
// ready before anything has run.
constinit const opcode_attr_table one_byte_attr_table = built.one_byte;
constinit const insn_attr_table_set insn_attr_tables = built.set;

// Indexed by escape id and prefix id. Row 0 stays null, as id 0 means that the opcode is no
// escape. This and the three arrays below are null until init_attr_table_pointers has run.
constinit const insn_attr* escape_attr_tables[4][4] = {};
// Indexed by map number and pp. Rows 1 to 7 get filled, except for map 7 with pp 1; map 0 and maps
// 8 to 31 stay null, and avx_attr answers those with an empty word.
constinit const insn_attr* avx_attr_tables[32][4] = {};
// Indexed by the map number minus 8, as XOP maps begin at 8: entries 0, 1 and 2 are maps 8, 9 and
// 10, and the rest stay null.
constinit const insn_attr* xop_attr_tables[24] = {};
// Indexed by group id and prefix id. A null entry for prefix 0 marks a group without member
// tables.
constinit const insn_attr* group_attr_tables[32][4] = {};

// Fills the pointer arrays from the finished tables. It has to run before the lookups below: with
// null pointers escape_attr and avx_attr return an empty word and group_attr returns the opcode's
// own bits, so the result would be wrong without any sign of an error. Running it again stores the
// same pointers.
void init_attr_table_pointers() {
  for (int p = 0; p < 4; ++p) {
    for (int escape = 1; escape <= 3; ++escape) {
      // Matches the layout the builder used: escape 2 with prefix 1 is table (2 - 1) * 4 + 1 = 5,
      // the 66 column of the @0f38 section.
      const insn_attr* t = insn_attr_tables.opcode[(escape - 1) * 4 + p].entry;
      escape_attr_tables[escape][p] = t;
      avx_attr_tables[escape][p] = t;  // VEX/EVEX maps 1-3 share them
    }
    // The same arithmetic from the base of map 4: map 5 with pp 3 is table 12 + 4 + 3 = 19.
    for (int map = 4; map <= 6; ++map)
      avx_attr_tables[map][p] = insn_attr_tables.opcode[evex_map4_tables + (map - 4) * 4 + p].entry;
  }
  // Map 7 has three tables for pp 0, 2 and 3, so the index is not base + pp. The entry for pp 1
  // stays null.
  avx_attr_tables[7][0] = insn_attr_tables.opcode[map7_tables].entry;
  avx_attr_tables[7][2] = insn_attr_tables.opcode[map7_tables + 1].entry;
  avx_attr_tables[7][3] = insn_attr_tables.opcode[map7_tables + 2].entry;
  for (int m = 0; m < 3; ++m) xop_attr_tables[m] = insn_attr_tables.opcode[xop_tables + m].entry;
  // Goes through the same list that gave the builder its indices, so table i is filed under the
  // group and prefix it was built for.
  for (int i = 0; i < group_table_count; ++i)
    group_attr_tables[group_table_slots[i].group][group_table_slots[i].prefix] =
        insn_attr_tables.group[i].entry;
}

// Looks up the opcode that follows an escape; escaping is the attribute word of that escape byte.
// For 66 0f 6f it holds escape id 1 and prefix_id is 1: entry 6f of the first table has variants,
// so the word comes from the 66 table, which is movdqa. For 66 0f af the entry has no variants and
// the imul word is used despite the prefix.
insn_attr escape_attr(u8 opcode, u32 prefix_id, insn_attr escaping) {
  u32 escape = escaping.escape();
  const insn_attr* t = escape_attr_tables[escape][0];
  // An empty word for an attribute that is no escape, whose row 0 is null, and for a prefix id
  // beyond the four columns.
  if (t == nullptr || prefix_id > 3) return insn_attr{0};
  insn_attr a = t[opcode];
  if (a.prefix_variants() && prefix_id != 0) {
    t = escape_attr_tables[escape][prefix_id];
    if (t == nullptr) return insn_attr{0};
    // Replaces the first word instead of adding to it. If the position has variants but none for
    // this prefix, the entry is 0: 66 0f 52 finds nothing, because that line has only an f3
    // column.
    a = t[opcode];
  }
  return a;
}

// Completes the word of a group opcode with that of the member selected by ModRM.reg. For f6 with
// ModRM 0xc0 the reg field is 0 and the member test adds a byte immediate; with 0xd0 it is 2 and
// the member not adds none. Using the opcode's word alone would thus give the wrong length for
// some members.
insn_attr group_attr(u8 modrm, u32 prefix_id, insn_attr grp) {
  u32 group = grp.group();
  // The group id is removed because the group is now resolved; the remaining bits hold for each
  // member.
  insn_attr common{grp.word & ~insn_attr::group_mask};
  const insn_attr* t = group_attr_tables[group][0];
  // Groups without a section end here. 83 is listed as grp=1 Ev,Ib, so the ModRM bit and the byte
  // immediate are already in the common part.
  if (t == nullptr || prefix_id > 3) return common;
  u32 reg = (modrm >> 3) & 7;
  insn_attr member = t[reg];
  if (member.prefix_variants() && prefix_id != 0) {
    t = group_attr_tables[group][prefix_id];
    // The member has variants but the group has no table for this prefix. Member 5 of group 11
    // exists only with f3, so a 66 prefix gets just the common bits.
    if (t == nullptr) return common;
    member = t[reg];
  }
  // The two words are OR-ed, so an immediate kind given by both the opcode line and the member
  // line must be the same one. c6 and its member 0 both say Ib, which keeps the byte kind; two
  // different kinds would mix into a third.
  return insn_attr{common.word | member.word};
}

// Lookup for VEX and EVEX opcodes by map number and pp. Unlike escape_attr it does not consult the
// prefix_variants flag: with a non-zero pp the word must come from that prefix's own table. This
// is why the listing repeats columns as "66: =", for without them the 0x66 form of such an opcode
// would come back empty.
insn_attr avx_attr(u8 opcode, u32 map, u32 pp) {
  // Keeps both indices inside the 32 by 4 pointer array.
  if (map > 31 || pp > 3) return insn_attr{0};
  const insn_attr* t = avx_attr_tables[map][0];
  if (t == nullptr) return insn_attr{0};
  insn_attr a = t[opcode];
  // A group opcode keeps its first-column word whatever pp is, as its variants are in the group's
  // own tables. 0x0f 0x71 is listed as grp=16 with no 66 column; for pp 1 the word returned here
  // still has the group id, and group_attr can then pick the member from the group's 0x66 table.
  if (a.group() == 0 && pp != 0) {
    t = avx_attr_tables[map][pp];
    // Happens for map 7 with pp 1, which has no table.
    if (t == nullptr) return insn_attr{0};
    a = t[opcode];
  }
  return a;
}

}  // namespace boot
