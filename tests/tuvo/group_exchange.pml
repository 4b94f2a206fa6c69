/* The group exchange of the NHWC batch-norm kernels, as a Promela model for
 * spin (tests/tuvo/test_group_exchange.py runs it).
 *
 * RANKS GPUs, each a grid of COLUMNS columns of BLOCKS blocks, make CALLS
 * calls in a row.  Call c works on NCB(c) channel blocks (layers of
 * different widths share one buffer and one generation counter); column k
 * handles channel blocks k, k + COLUMNS, ...  In stage s of a channel
 * block, block 0 of the column of GPU r writes its value into the slot of
 * GPU r ^ 2^s for the call's parity; every block of the column waits for the
 * word of its own slot whose tag is the call's (generation + 1), reads it,
 * and after all blocks of the column have read (the exchange barrier) block
 * 0 clears its slots.  Generations run modulo GENS (256 in the kernels).
 *
 * Widths over the calls: 1, 2, 2, 1, 1, 2.  Channel block 1 is used in calls
 * 1, 2 and 5; calls 1 and 5 share a generation and a parity, and call 2 uses
 * the other parity, so the slot of call 1 is next touched in call 5 (a slot
 * that a call skips must not hold a value whose tag comes round again).  The
 * calls from one channel block to two (0 -> 1, 4 -> 5) go from parity 1 to
 * parity 0.
 *
 * With one column per GPU the blocks run from call to call with no kernel
 * boundary between them (the protocol holds without one).  With several
 * columns, each call is a kernel launch: a GPU's blocks all end call c
 * before any starts call c + 1; that boundary is what orders a column that
 * skips a call against its partner's.
 *
 * Checked: a block only ever reads the partner's value of the same call
 * (never an earlier call's, never the zero-filled buffer), a write never
 * overwrites a value that not all blocks of its owner have read, and no
 * block waits for ever.  NO_PARITY, NO_CLEAR and TAG_IS_GENERATION break
 * the protocol on purpose, as does WIDTH_DEPENDENT_SLOTS (slots placed at
 * parity * NCB(c) + cb, so that where the parity-1 slots start moves with the
 * call's width: with two columns a GPU already in the two-block call writes
 * block 1 into the slot its partner reads block 0 of the one-block call
 * from); spin must find each of them.
 */
#ifndef RANKS
#define RANKS 2
#endif
#ifndef STAGES
#define STAGES 1
#endif
#ifndef BLOCKS
#define BLOCKS 2
#endif
#ifndef COLUMNS
#define COLUMNS 1
#endif
#define CALLS 6
#define GENS 4
#define CBS 2
#define NCB(c) (((c) == 0 || (c) == 3 || (c) == 4) -> 1 : 2)

#ifdef NO_PARITY
#define PARITY(g) 0
#else
#define PARITY(g) ((g) % 2)
#endif
#ifdef TAG_IS_GENERATION
#define TAG(g) (g)
#else
#define TAG(g) ((g) + 1)
#endif

/* A region of 2 * CBS slots per (GPU, stage). */
#ifdef WIDTH_DEPENDENT_SLOTS
#define SLOT(r, s, par, cb, c) ((((r) * STAGES) + (s)) * 2 * CBS + (par) * NCB(c) + (cb))
#else
#define SLOT(r, s, par, cb, c) ((((r) * STAGES) + (s)) * 2 * CBS + (par) * CBS + (cb))
#endif
#define NSLOTS (RANKS * STAGES * 2 * CBS)

byte tag[NSLOTS];
byte val[NSLOTS];
byte pending[NSLOTS];
byte arrived[RANKS * CBS];
byte ended[RANKS];

proctype Block(byte r; byte col; byte b) {
  byte c = 0;
  byte cb;
  byte s;
  byte g;
  byte k;
  byte partner;
  byte uses[CBS];
  do
  :: c < CALLS ->
     g = (c + 1) % GENS;
     cb = col;
     do
     :: cb < NCB(c) ->
        s = 0;
        do
        :: s < STAGES ->
           partner = r ^ (1 << s);
           if
           :: b == 0 ->
              atomic {
                k = SLOT(partner, s, PARITY(g), cb, c);
                assert(pending[k] == 0);
                tag[k] = TAG(g);
                val[k] = c * 8 + r;
                pending[k] = BLOCKS
              }
           :: else -> skip
           fi;
           k = SLOT(r, s, PARITY(g), cb, c);
           atomic {
             tag[k] == TAG(g) ->
             assert(val[k] == c * 8 + partner);
             assert(pending[k] > 0);
             pending[k]--
           }
           s++
        :: else -> break
        od;
        uses[cb]++;
        arrived[r * CBS + cb]++;
        arrived[r * CBS + cb] >= BLOCKS * uses[cb];
#ifndef NO_CLEAR
        if
        :: b == 0 ->
           s = 0;
           do
           :: s < STAGES ->
              k = SLOT(r, s, PARITY(g), cb, c);
              atomic { tag[k] = 0; val[k] = 0 }
              s++
           :: else -> break
           od
        :: else -> skip
        fi;
#endif
        cb = cb + COLUMNS
     :: else -> break
     od;
#if COLUMNS > 1
     /* The end of the call's kernel. */
     ended[r]++;
     ended[r] >= COLUMNS * BLOCKS * (c + 1);
#endif
     c++
  :: else -> break
  od
}

init {
  byte r = 0;
  byte col;
  byte b;
  atomic {
    do
    :: r < RANKS ->
       col = 0;
       do
       :: col < COLUMNS ->
          b = 0;
          do
          :: b < BLOCKS -> run Block(r, col, b); b++
          :: else -> break
          od;
          col++
       :: else -> break
       od;
       r++
    :: else -> break
    od
  }
}
