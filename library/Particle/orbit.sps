// Orbit: discs circling on three rings, the inner rings faster.
(declare init (set $numParticles 36) (set $useAspect 1))
(declare particle
  (set $ring (% $particle 3))
  (set $r (+ 0.25 (* 0.25 $ring)))
  (cart $x $y $r (+ (* $particle 0.52) (/ $time (+ 1 $ring))))
  (set $size (+ 0.008 (* 0.01 $midPeak)))
  (set $fade 0))
