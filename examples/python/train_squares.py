import torch
import quor, quor.torch

square, segments = quor.box([-0.5, -0.5], [0.1, 0.1])
offsets = torch.tensor([[0.4, 0.3], [0.3, 0.5], [0.5, 0.2], [0.2, 0.2]], dtype=torch.float64)
goal = torch.tensor(square) + offsets[:, None]                       # (4, 4, 2)
resolutions = [4, 8, 16, 32]                    # coarse to fine, 50 steps each
targets = {n: torch.from_numpy(quor.voxelize(goal.numpy(), segments, n)) for n in resolutions}
vertices = torch.tensor(square).repeat(4, 1, 1).requires_grad_()     # (4, 4, 2)
optimizer = torch.optim.Adam([vertices], lr=0.02)
for step in range(200):
    n = resolutions[step // 50]
    optimizer.zero_grad()
    grids = quor.torch.voxelize(vertices, segments, (n, n))         # (4, n, n)
    loss = ((grids - targets[n]) ** 2).mean()
    loss.backward()                      # exact gradients from the closed form
    optimizer.step()

with torch.no_grad():
    grids = quor.torch.voxelize(vertices, segments, (32, 32))
    losses = ((grids - targets[32]) ** 2).mean(dim=(1, 2))
    errors = (vertices - goal).abs().amax(dim=(1, 2))
for k in range(4):
    print(f"square {k}: loss {losses[k]:.1e}, largest vertex error {errors[k]:.1e}")
