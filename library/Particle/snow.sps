// Snow: soft flakes drifting down the picture, swaying as they fall.
(declare init (set $numParticles 150) (set $useBlendType 2))
(declare particle
  (set $fall (wrap (+ (* $time 0.08) (* $particle 0.127))))
  (set $y (- (* $fall 2.2) 1.1))
  (set $x (+ (- (* (wrap (* $particle 0.618)) 2) 1) (* 0.05 (sin (+ $time $particle)))))
  (set $size 0.006)
  (set $fade 0.3))
