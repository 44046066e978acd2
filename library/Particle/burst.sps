// Burst: a ring of discs flung outward from the centre again and again, each
// ring fainter as it grows.
(declare init (set $numParticles 48) (set $useAspect 1) (set $relativeTime 1))
(declare particle
  (set $grow (wrap (* $time 0.5)))
  (cart $x $y (* $grow 0.9) (* $particle (/ (* 2 $pi) 48)))
  (set $size (+ 0.004 (* 0.012 (- 1 $grow))))
  (set $fade $grow))
