// Fountain: particles thrown up from the bottom centre fall back in arcs;
// louder music throws them higher.
(declare init (set $useMusic 1) (set $numParticles 120) (set $relativeTime 1) (set $useBlendType 2))
(declare particle
  (set $age (wrap (+ (* $time 0.4) (* $particle 0.0083))))
  (set $dx (* (- (wrap (* $particle 0.618)) 0.5) 0.8))
  (set $x (* $dx $age 2))
  (set $y (- 0.9 (* $age (- 3 (* 3 $age)) (+ 0.5 (* 0.3 (clamp $loudness 0 2))))))
  (set $size (+ 0.01 (* 0.006 $beat)))
  (set $fade $age))
