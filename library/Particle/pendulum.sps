// Pendulum: a row of discs swinging from side to side, one swing a beat.
(declare init (set $useMusic 1) (set $numParticles 9) (set $useAspect 1))
(declare particle
  (set $swing (sin (* $pi (+ $beatPhase (* $particle 0.05)))))
  (set $a (- (* $pi 0.5) (* 0.6 (- (* 2 $swing) 1))))
  (cart $x $y (- 0.85 (* $particle 0.08)) $a)
  (set $y (- $y 0.5))
  (set $size (+ 0.03 (* 0.015 $beat)))
  (set $fade 0))
