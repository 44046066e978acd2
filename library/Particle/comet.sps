// Comet: a tail of shrinking discs chasing its head around a wobbling loop.
(declare init (set $numParticles 40) (set $useAspect 1))
(declare particle
  (set $t (- $time (* $particle 0.03)))
  (set $x (* 0.6 (sin (* $t 1.3))))
  (set $y (* 0.45 (sin (* $t 2.1))))
  (set $size (* 0.03 (- 1 (/ $particle 40))))
  (set $fade (/ $particle 40)))
